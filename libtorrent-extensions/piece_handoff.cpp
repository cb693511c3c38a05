/*
 * Keeps a process-wide table of lent piece buffers, keyed by buffer address and guarded by one
 * mutex. A loan enters its buffer when built and removes it when destroyed; a lookup in between
 * works back from a block's address to the start of the buffer. The result shares ownership, so it
 * outlives the loan.
 */
#include "libtorrent-extensions/piece_handoff.hpp"

#include <cstdint>
#include <map>
#include <mutex>

namespace lt_ext {

namespace {

struct loan {
    lt::piece_index_t piece;
    piece_bytes bytes;
};

// Few at once: the pieces whose add_piece call runs now. By the buffer's address, which no two
// live buffers share.
std::mutex g_mutex;
std::map<std::uintptr_t, loan> g_loans;

}  // namespace

piece_bytes allocate_piece_bytes(std::size_t size) {
    piece_bytes bytes;
    bytes.data = std::shared_ptr<char[]>(new char[size == 0 ? 1 : size]);
    bytes.size = size;
    return bytes;
}

// The address is read before the body moves the bytes into the table.
piece_loan::piece_loan(lt::piece_index_t piece, piece_bytes bytes)
    : data_(reinterpret_cast<std::uintptr_t>(bytes.data.get())) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_loans[data_] = loan{piece, std::move(bytes)};
}

piece_loan::~piece_loan() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_loans.erase(data_);
}

piece_bytes find_lent_piece(lt::piece_index_t piece, char const* block, int start) {
    if (start < 0 || block == nullptr) {
        return {};
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_loans.empty()) {
        return {};
    }
    // A block at base + 49152 with start 49152 looks up base; a wrong offset gives an address that
    // is not in the table.
    auto found = g_loans.find(reinterpret_cast<std::uintptr_t>(block) - static_cast<std::uintptr_t>(start));
    if (found == g_loans.end() || found->second.piece != piece ||
        static_cast<std::size_t>(start) >= found->second.bytes.size) {
        return {};
    }
    return found->second.bytes;
}

}  // namespace lt_ext
