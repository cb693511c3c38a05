#include "Duvaz/Usage/GoogleAnalytics.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <limits>

namespace vta::analytics {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) {
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    }
    va_end(args);
    return text;
}

}  // namespace

std::string StripUrlQueries(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        const size_t scheme = text.find("://", at);
        if (scheme == std::string::npos) {
            result.append(text, at, std::string::npos);
            break;
        }
        size_t end = scheme + 3;
        while (end < text.size() && !IsBlank(text[end])) {
            ++end;
        }
        size_t cut = text.find_first_of("?#", scheme + 3);
        if (cut == std::string::npos || cut > end) {
            cut = end;
        }
        result.append(text, at, cut - at);
        at = end;
    }
    return result;
}

std::string Encode(const std::string& text, bool keepSlash) {
    static const char kHex[] = "0123456789ABCDEF";
    const std::string plain = StripUrlQueries(text);
    std::string result;
    result.reserve(plain.size());
    for (const char c : plain) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                                byte == '~' || (keepSlash && byte == '/');
        if (unreserved) {
            result += c;
        } else {
            result += '%';
            result += kHex[byte >> 4];
            result += kHex[byte & 0xF];
        }
    }
    return result;
}

GoogleAnalytics::GoogleAnalytics(Callback callback, uint64_t seed)
    : callback_(std::move(callback)),
      generator_(seed),
      distribution_(0, std::numeric_limits<uint64_t>::max()) {
    visitorId_ = Draw();
}

uint64_t GoogleAnalytics::Draw() {
    return distribution_(generator_);
}

void GoogleAnalytics::TrackPage(const HitContext& context, const std::string& page) {
    ++hitCount_;
    const uint64_t random = Draw();
    const std::string url = BuildPageUrl(context, hitCount_, random, visitorId_, page);
    if (callback_) {
        callback_(url);
    }
}

void GoogleAnalytics::TrackEvent(const HitContext& context, const std::string& page,
                                 const std::string& category, const std::string& action,
                                 const std::string& label) {
    ++hitCount_;
    const uint64_t random = Draw();
    const std::string url =
        BuildEventUrl(context, hitCount_, random, visitorId_, page, category, action, label, std::nullopt);
    if (callback_) {
        callback_(url);
    }
}

void GoogleAnalytics::TrackEventValue(const HitContext& context, const std::string& page,
                                      const std::string& category, const std::string& action,
                                      const std::string& label, int32_t value) {
    ++hitCount_;
    const uint64_t random = Draw();
    const std::string url =
        BuildEventUrl(context, hitCount_, random, visitorId_, page, category, action, label, value);
    if (callback_) {
        callback_(url);
    }
}

std::string GoogleAnalytics::BuildBaseUrl(const HitContext& context, uint32_t hits, uint64_t random,
                                          uint64_t visitor, const std::string& page) const {
    std::string host = service_.domain;
    if (!context.region.empty()) {
        std::string region = context.region;
        for (char& c : region) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        host = region + "." + service_.domain;
    }
    const std::string screen = Format("%dx%d", context.width, context.height);
    return service_.baseUrl +
           Format(
               "/__utm.gif?utmwv=5.3.9&utmac=%s&utmhn=%s&utmcs=UTF-8&utmp=%s&utmul=%s&utms=%u&utmsr=%s"
               "&utmhid=%" PRIu64 "&utmn=%" PRIu64 "&utmcc=__utma%%3D169301091.%" PRIu64
               ".1333590926.1333590926.1333649525.2%%3B%%2B&utmu=q~",
               Encode(service_.propertyId).c_str(), Encode(host).c_str(), BuildPagePath(page).c_str(),
               Encode(context.language).c_str(), hits, Encode(screen).c_str(), visitor, random, visitor);
}

std::string GoogleAnalytics::BuildPageUrl(const HitContext& context, uint32_t hits, uint64_t random,
                                          uint64_t visitor, const std::string& page) const {
    return BuildBaseUrl(context, hits, random, visitor, page) +
           "&utmt=" + "&utme=" + BuildCustomVariables(context, 2);
}

std::string GoogleAnalytics::BuildEventUrl(const HitContext& context, uint32_t hits, uint64_t random,
                                           uint64_t visitor, const std::string& page,
                                           const std::string& category, const std::string& action,
                                           const std::string& label, std::optional<int32_t> value) const {
    return BuildBaseUrl(context, hits, random, visitor, page) + "&utmt=event" +
           "&utme=" + BuildEventData(category, action, label, value) + BuildCustomVariables(context, 2);
}

std::string GoogleAnalytics::BuildEventData(const std::string& category, const std::string& action,
                                            const std::string& label, std::optional<int32_t> value) {
    std::string data = "5(" + Encode(category) + "*" + Encode(action);
    if (!label.empty()) {
        data += '*';
        data += Encode(label);
    }
    data += ")";
    if (value) {
        data += Format("(%d)", *value);
    }
    return data;
}

std::string GoogleAnalytics::BuildCustomVariables(const HitContext& context, int32_t slot) {
    return Format("8(%d!%s)9(%d!%s)11(2)", slot, "AgentVersion", slot, Encode(context.version).c_str());
}

std::string GoogleAnalytics::BuildPagePath(const std::string& page) {
    std::string path = "/APP/" + page;
    if (path.back() != '/') {
        path += '/';
    }
    return Encode(path, true);
}

}  // namespace vta::analytics
