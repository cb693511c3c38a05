// The numbered text arguments through which an update component hands the settings of one installer
// run to the engine. Argument 20 may be given several times; its values are also kept in order.
// No lock: runs are serialised, and the arguments are set before the engine reads them.
#pragma once

#include <string>
#include <vector>

class InstallerArgs {
public:
    static constexpr int kCount = 44;
    // The argument that may repeat.
    static constexpr int kRepeated = 20;

    // A number outside 0 to 43 is ignored.
    static void Set(const char* text, int number);
    // The text ("" when not given or out of range); valid until the argument is set again or cleared.
    static const char* Get(int number);
    static const std::vector<std::string>& GetRepeatedValues();
    static void Clear();
};
