#include "System/Streaming/ManifestItems.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "System/String/String.h"

namespace Zentrova::Streaming::Manifests {

namespace {

bool IsKey(const char* key, const char* name) { return String::EqualNoCase(key, name); }

// One line of an item's text, cut to 1023 characters like every line the writer formats.
void AppendLine(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void AppendLine(std::string* out, const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    String::VFormat(line, sizeof(line), format, args);
    va_end(args);
    out->append(line);
}

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

TimeOfDay ParseTimeOfDay(const char* text) {
    int hours = 0;
    int minutes = 0;
    if (text != nullptr) {
        std::sscanf(text, "%d:%d", &hours, &minutes);
    }
    return MakeTimeOfDay(hours, minutes);
}

char* TrimSpace(char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    size_t length = std::strlen(text);
    while (length > 0 && IsTrimmed(text[length - 1])) {
        text[--length] = '\0';
    }
    size_t start = 0;
    while (start < length && IsTrimmed(text[start])) {
        ++start;
    }
    if (start > 0) {
        std::memmove(text, text + start, length - start + 1);
    }
    return text;
}

std::string TrimSpace(const std::string& text) {
    size_t start = 0;
    size_t end = text.size();
    while (start < end && IsTrimmed(text[start])) {
        ++start;
    }
    while (end > start && IsTrimmed(text[end - 1])) {
        --end;
    }
    return text.substr(start, end - start);
}

// ---- transport ---------------------------------------------------------------------------------

bool TransportItem::Parse(const char* key, const char* value) {
    if (IsKey(key, "md5size")) {
        md5Size = std::atoi(value);
    } else if (IsKey(key, "splitsize")) {
        splitSize = std::atoi(value);
    } else {
        return false;
    }
    return true;
}

void TransportItem::Write(std::string* out) const {
    AppendLine(out, "transport=%s\r\n", identifier.c_str());
    AppendLine(out, "\tmd5size=%d\r\n", md5Size);
    AppendLine(out, "\tsplitsize=%d\r\n", splitSize);
}

// ---- file --------------------------------------------------------------------------------------

bool FileItem::Parse(const char* key, const char* value) {
    if (IsKey(key, "name")) {
        name = value;
    } else if (IsKey(key, "size")) {
        size = std::atoll(value);
    } else if (IsKey(key, "fileversion")) {
        fileVersion = std::atoi(value);
    } else if (IsKey(key, "flags")) {
        flags = std::atoi(value);
    } else if (IsKey(key, "path")) {
        path = value;
    } else if (IsKey(key, "transportitem")) {
        transportItem = value;
    } else if (IsKey(key, "validserver")) {
        validServers.emplace_back(value);
    } else if (IsKey(key, "priority")) {
        priority = std::atoi(value);
    } else if (IsKey(key, "tag")) {
        tags.emplace_back(value);
    } else {
        return false;
    }
    return true;
}

void FileItem::Write(std::string* out) const {
    if (size <= 0) {
        return;
    }
    AppendLine(out, "file=%s\r\n", identifier.c_str());
    AppendLine(out, "\tname=%s\r\n", name.c_str());
    AppendLine(out, "\tsize=%lld\r\n", static_cast<long long>(size));
    AppendLine(out, "\tfileversion=%d\r\n", fileVersion);
    AppendLine(out, "\tflags=%d\r\n", flags);
    AppendLine(out, "\tpath=%s\r\n", path.c_str());
    if (!transportItem.empty()) {
        AppendLine(out, "\ttransportitem=%s\r\n", transportItem.c_str());
    }
    if (priority >= 0) {
        AppendLine(out, "\tpriority=%d\r\n", priority);
    }
    for (const std::string& tag : tags) {
        AppendLine(out, "\ttag=%s\r\n", tag.c_str());
    }
}

// ---- timeslot ----------------------------------------------------------------------------------

bool TimeslotItem::Parse(const char* key, const char* value) {
    if (IsKey(key, "starttime")) {
        start = ParseTimeOfDay(value);
    } else if (IsKey(key, "endtime")) {
        end = ParseTimeOfDay(value);
    } else if (IsKey(key, "usage")) {
        usage = std::atoi(value);
    } else {
        return false;
    }
    return true;
}

// ---- server ------------------------------------------------------------------------------------

ServerItem::ServerItem(std::string id) : ManifestItem(std::move(id)) {}

ServerItem::ServerItem(const ServerItem& other) : ManifestItem(other.identifier) { *this = other; }

ServerItem& ServerItem::operator=(const ServerItem& other) {
    if (this != &other) {
        identifier = other.identifier;
        location = other.location;
        timeslotIds = other.timeslotIds;
        schedule = other.schedule;
        chosenCount = other.chosenCount.load();
        canDeactivate = other.canDeactivate;
        maxRetry = other.maxRetry;
        active = other.active.load();
    }
    return *this;
}

bool ServerItem::Parse(const char* key, const char* value) {
    if (IsKey(key, "location")) {
        location = value;
    } else if (IsKey(key, "timeslotid")) {
        timeslotIds.emplace_back(value);
    } else if (IsKey(key, "maxretry")) {
        maxRetry = std::atoi(value);
    } else if (IsKey(key, "candeactivate")) {
        canDeactivate = std::atoi(value);
    } else {
        return false;
    }
    return true;
}

void ServerItem::Write(std::string* out) const {
    AppendLine(out, "server=%s\r\n", identifier.c_str());
    AppendLine(out, "\tlocation=%s\r\n", location.c_str());
}

int32_t ServerItem::GetUsage(TimeOfDay time) const {
    if (!active.load(std::memory_order_relaxed)) {
        return 0;
    }
    int32_t weight = 0;
    for (const UsagePoint& point : schedule) {
        if (point.time > time) {
            break;
        }
        weight = point.usage;
    }
    return weight;
}

void ServerItem::InsertUsagePoint(UsagePoint point, TimeOfDay end) {
    // The weight that held at the end before this slot holds again from there on, so a slot never
    // moves the boundaries of another.
    int32_t resumed = schedule.empty() ? 100 : 0;
    bool pointAtEnd = false;
    for (const UsagePoint& existing : schedule) {
        if (end != 0 && existing.time <= end) {
            resumed = existing.usage;
            pointAtEnd = existing.time == end;
        }
    }
    std::vector<UsagePoint> result;
    result.reserve(schedule.size() + 2);
    for (const UsagePoint& existing : schedule) {
        bool covered = existing.time >= point.time && (end == 0 || existing.time < end);
        if (!covered) {
            result.push_back(existing);
        }
    }
    auto before = [](const UsagePoint& a, TimeOfDay t) { return a.time < t; };
    result.insert(std::lower_bound(result.begin(), result.end(), point.time, before), point);
    if (end != 0 && !pointAtEnd) {
        result.insert(std::lower_bound(result.begin(), result.end(), end, before), UsagePoint{end, resumed});
    }
    schedule = std::move(result);
}

void ServerItem::AddTimeslot(const TimeslotItem& slot) {
    if (slot.start == slot.end) {
        schedule.clear();
        InsertUsagePoint({0, slot.usage}, 0);
    } else if (slot.start < slot.end) {
        InsertUsagePoint({slot.start, slot.usage}, slot.end);
    } else {
        InsertUsagePoint({0, slot.usage}, slot.end);
        InsertUsagePoint({slot.start, slot.usage}, 0);
    }
}

// ---- serverpath, parameter -----------------------------------------------------------------------

bool ServerPathItem::Parse(const char* key, const char* value) {
    if (!IsKey(key, "path")) {
        return false;
    }
    path = value;
    return true;
}

void ServerPathItem::Write(std::string* out) const {
    AppendLine(out, "serverpath=%s\r\n", identifier.c_str());
    AppendLine(out, "\tpath=%s\r\n", path.c_str());
}

bool ParameterItem::Parse(const char* key, const char* value) {
    if (!IsKey(key, "value")) {
        return false;
    }
    this->value = value;
    return true;
}

}  // namespace Zentrova::Streaming::Manifests
