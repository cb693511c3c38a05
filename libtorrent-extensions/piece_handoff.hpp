// Whole pieces handed to libtorrent without a second copy. libtorrent's add_piece gives the disk I/O
// each 16 KiB block by pointer, and a disk I/O that keeps the piece until its check must copy them:
// the web fetcher lends the piece's buffer for the length of its add_piece call instead, and a disk
// I/O that finds its blocks inside a lent buffer takes the buffer itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <libtorrent/units.hpp>

namespace lt_ext {

// A piece's bytes, shared by the fetcher and whoever takes them.
struct piece_bytes {
    std::shared_ptr<char[]> data;
    std::size_t size = 0;
};

// Bytes left uninitialized: every byte is written before the piece is handed over.
piece_bytes allocate_piece_bytes(std::size_t size);

// The buffer is lent while the object lives (the length of one add_piece call).
class piece_loan {
public:
    piece_loan(lt::piece_index_t piece, piece_bytes bytes);
    ~piece_loan();
    piece_loan(piece_loan const&) = delete;
    piece_loan& operator=(piece_loan const&) = delete;

private:
    std::uintptr_t data_;
};

// The lent bytes of the piece when block, the piece's bytes from offset start, lies in a buffer
// lent for that piece at that offset; empty (data null) otherwise.
piece_bytes find_lent_piece(lt::piece_index_t piece, char const* block, int start);

}  // namespace lt_ext
