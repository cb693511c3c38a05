// The report application's user defaults: its own preference file (key "ZentrovaError" of the
// preference-file registry, "com.zentrova.ZentrovaError.prefs" in the user's preferences folder).
// A value is named by a name and an index: index 0 is the name itself, any other "<name>/<index>".
// Every write is flushed to the file at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr char kReportDefaultsKey[] = "ZentrovaError";
inline constexpr char kUserUuidDefault[] = "UserUUID";
inline constexpr char kEnteredByDefault[] = "EnteredBy";

class UserDefaults {
public:
    explicit UserDefaults(std::string key = kReportDefaultsKey) : key_(std::move(key)) {}

    // False when the value is missing, or when the text and its NUL do not fit size bytes (then
    // *needed, when given, gets the size it takes and the buffer is left empty).
    bool ReadString(const char* name, uint32_t index, char* buffer, size_t size, size_t* needed = nullptr) const;
    bool WriteString(const char* name, uint32_t index, const char* value) const;
    bool ReadInteger(const char* name, uint32_t index, int32_t* value) const;
    bool WriteInteger(const char* name, uint32_t index, int32_t value) const;
    // Copies at most size bytes; *size gets the count copied.
    bool ReadBinary(const char* name, uint32_t index, void* buffer, uint32_t* size) const;
    bool WriteBinary(const char* name, uint32_t index, const void* data, uint32_t size) const;
    bool ReadPair(const char* name, uint32_t index, uint32_t* first, uint32_t* second) const;
    bool WritePair(const char* name, uint32_t index, uint32_t first, uint32_t second) const;
    bool Remove(const char* name, uint32_t index) const;

private:
    std::string key_;
};
