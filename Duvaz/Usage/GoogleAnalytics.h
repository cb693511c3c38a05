// Turns one page view or event into the URL of one analytics hit in the classic "__utm.gif" form and
// hands it to a callback. No I/O and no locking of its own: the usage tracker calls it under its lock.
//
// Every value placed in the URL is percent-encoded, and the query part of any URL inside a value is
// dropped, so neither a reported text nor a server's query (which may carry a token) reaches the
// analytics service as anything but plain data.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>

namespace vta::analytics {

struct HitContext {
    std::string version;   // four decimal numbers joined by "."
    std::string language;  // locale code such as "enUS"
    std::string region;    // "US" ...; may be empty
    int32_t width = 0;
    int32_t height = 0;
};

// Where hits go and who they are for.
struct Service {
    std::string baseUrl = "http://www.google-analytics.com";  // scheme and host, no trailing '/'
    std::string domain = "zentrova.com";                      // "utmhn", after the region
    std::string propertyId = "UA-0000000-1";                  // "utmac"
};

// A 48-bit linear congruential generator as rand48 seeds it: state = (seed << 16) | 0x330E, with the
// low 32 bits of the seed; each draw answers the state's top 31 bits.
class Rand48 {
public:
    using result_type = uint32_t;
    explicit Rand48(uint64_t seed) : state_(((seed & 0xFFFFFFFFull) << 16) | 0x330E) {}
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return 0x7FFFFFFF; }
    result_type operator()() {
        state_ = (0x5DEECE66Dull * state_ + 0xB) & ((1ull << 48) - 1);
        return static_cast<result_type>(state_ >> 17);
    }

private:
    uint64_t state_;
};

// The text with every byte but A-Z a-z 0-9 - . _ ~ (and '/' when keepSlash) written as %XX, after
// the query and fragment of each URL inside it were dropped.
std::string Encode(const std::string& text, bool keepSlash = false);
// The text with the "?..." and "#..." part of each "scheme://" URL inside it removed; the URL ends
// at a blank.
std::string StripUrlQueries(const std::string& text);

class GoogleAnalytics {
public:
    using Callback = std::function<void(const std::string& url)>;

    GoogleAnalytics(Callback callback, uint64_t seed);
    virtual ~GoogleAnalytics() = default;
    GoogleAnalytics(const GoogleAnalytics&) = delete;
    GoogleAnalytics& operator=(const GoogleAnalytics&) = delete;

    void SetService(const Service& service) { service_ = service; }
    const Service& GetService() const { return service_; }

    void TrackPage(const HitContext& context, const std::string& page);
    void TrackEvent(const HitContext& context, const std::string& page, const std::string& category,
                    const std::string& action, const std::string& label);
    void TrackEventValue(const HitContext& context, const std::string& page, const std::string& category,
                         const std::string& action, const std::string& label, int32_t value);

    std::string BuildBaseUrl(const HitContext& context, uint32_t hits, uint64_t random, uint64_t visitor,
                             const std::string& page) const;
    std::string BuildPageUrl(const HitContext& context, uint32_t hits, uint64_t random, uint64_t visitor,
                             const std::string& page) const;
    std::string BuildEventUrl(const HitContext& context, uint32_t hits, uint64_t random, uint64_t visitor,
                              const std::string& page, const std::string& category, const std::string& action,
                              const std::string& label, std::optional<int32_t> value) const;
    static std::string BuildEventData(const std::string& category, const std::string& action,
                                      const std::string& label, std::optional<int32_t> value);
    static std::string BuildCustomVariables(const HitContext& context, int32_t slot);
    static std::string BuildPagePath(const std::string& page);

    uint64_t VisitorId() const { return visitorId_; }
    uint32_t HitCount() const { return hitCount_; }

private:
    uint64_t Draw();

    Callback callback_;
    Rand48 generator_;
    std::uniform_int_distribution<uint64_t> distribution_;
    uint64_t visitorId_ = 0;
    uint32_t hitCount_ = 0;
    Service service_;
};

}  // namespace vta::analytics
