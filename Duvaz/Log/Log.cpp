#include "Duvaz/Log/Log.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "Shared/Shared/SRegCompat/SRegCompat.h"
#include "System/Lock/Lock.h"
#include "System/Log/Log.h"
#include "System/String/String.h"
#include "System/Time/Time.h"

namespace Duvaz {

namespace {

constexpr size_t kLogNameBytes = 1024;

char g_stamp[20];
Zentrova::Lock::OnceFlag g_stampOnce;
std::atomic<uint32_t> g_category{0};
Zentrova::Lock::OnceFlag g_categoryOnce;

void MakeStamp(void*) {
    Zentrova::Time::TimeFields t;
    Zentrova::Time::SplitTime(Zentrova::Time::UtcToLocal(Zentrova::Time::NowNs()), &t);
    Zentrova::String::Printf(g_stamp, sizeof(g_stamp), "%04d%02d%02d-%02d%02d%02d%03d", t.year, t.month, t.day,
                             t.hour, t.minute, t.second, t.nanosecond / 1000000);
}

void MakeCategory(void*) {
    const uint32_t category = Zentrova::Log::NewCategory();
    LogSetCategoryOption(category, Zentrova::Log::kOptionNoTimePrefix, 1);
    int32_t logging = 0;
    if (!SRegCompat::ReadInteger("Duvaz", "Logging", &logging)) {
        logging = 0;
    }
    LogSetCategoryOption(category, Zentrova::Log::kOptionDisabled, logging == 0 ? 1 : 0);
    g_category.store(category);
}

}  // namespace

const char* GetProcessStamp() {
    Zentrova::Lock::CallOnce(&g_stampOnce, &MakeStamp, nullptr);
    return g_stamp;
}

void CloseLogFiles() {
    Zentrova::Log::CloseAllFiles(0);
    Zentrova::Log::CloseAllFiles(g_category.load());
}

void SetUpLogCategory() { Zentrova::Lock::CallOnce(&g_categoryOnce, &MakeCategory, nullptr); }

uint32_t GetLogCategory() { return g_category.load(); }

}  // namespace Duvaz

size_t FormatLogFileName(const char* name, char* out, size_t size) {
    if (out == nullptr || size == 0) {
        return size;
    }
    out[0] = '\0';
    if (name == nullptr) {
        name = "";
    }
    const char* dot = std::strrchr(name, '.');
    const size_t stemLength = dot != nullptr ? static_cast<size_t>(dot - name) : std::strlen(name);
    const size_t copied = stemLength < size - 1 ? stemLength : size - 1;
    std::memcpy(out, name, copied);
    out[copied] = '\0';
    Zentrova::String::Append(out, "-", size);
    Zentrova::String::Append(out, Duvaz::GetProcessStamp(), size);
    if (dot != nullptr) {
        Zentrova::String::Append(out, dot, size);
    }
    return size;
}

void LogPrintfV(const char* fileName, uint32_t category, const char* format, va_list args) {
    if (format == nullptr) {
        return;
    }
    char name[Duvaz::kLogNameBytes];
    FormatLogFileName(fileName, name, sizeof(name));
    va_list echo;
    va_copy(echo, args);
    Zentrova::Log::VPrintf(category, name, format, args);
    if (Zentrova::Log::IsCategoryEnabled(category)) {
        std::vfprintf(stdout, format, echo);
    }
    va_end(echo);
}

void LogPrintf(const char* fileName, uint32_t category, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogPrintfV(fileName, category, format, args);
    va_end(args);
}
