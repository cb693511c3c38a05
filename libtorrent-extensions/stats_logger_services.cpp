#include "libtorrent-extensions/stats_logger_services.hpp"

namespace lt_ext {

namespace {

class empty_stats_logger final : public zentrova_stats_logger {
public:
    void register_torrent(std::string const&, lt::torrent_handle const&) override {}
    void submit(std::string const&, std::shared_ptr<submit_callback>) override {}
    bool has_upload() const override { return false; }
    void log_message(std::string const&) override {}
    void log_error(std::string const&) override {}
    void on_alert(lt::alert const&) override {}
    void tick() override {}
};

}  // namespace

std::shared_ptr<zentrova_stats_logger> make_stats_logger(lt::session&, zentrova_stats_logger::parameters const&) {
    return std::make_shared<empty_stats_logger>();
}

}  // namespace lt_ext
