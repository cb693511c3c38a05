// The installer's process-wide named conditions: a condition is true exactly when its name is held,
// in the persistent set or in the set of the current run. Names compare exactly. One recursive
// mutex guards both sets; every call may come from any thread.
#pragma once

#include <string>

class Conditions {
public:
    // Sets "MacOS", and "IsAdmin" when the administrator test says so, then asks the product object
    // for its conditions (outside the lock, so it may set conditions freely).
    static void Initialize();
    static void SetCondition(const char* name, bool value);
    static void SetRunCondition(const char* name, bool value);
    // Both sets looked at under one hold of the lock.
    static bool IsTrue(const char* name);
    static void ClearRunConditions();
    static void ClearAll();
    static void RefreshProductConditions();
    // The marker "<name>HasChanged".
    static bool HasChanged(const std::string& name);
    static void SetChanged(const std::string& name);
};
