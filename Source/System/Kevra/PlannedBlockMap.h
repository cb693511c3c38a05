// The blocks of an archive whose source an install run has already settled: per archive path name,
// one bit per block-table entry. A later planning of the same archive in the same run treats a
// planned block as present. Process-wide; the installer engine empties it when a run starts.
#pragma once

#include <cstdint>
#include <string>

namespace PlannedBlockMap {
// True when the name has a bit array and the block's bit is set.
bool IsPlanned(const std::string& name, uint32_t block);
// Sets the block's bit, first making a clear array of blockCount bits when the name has none (the
// array grows when a block lies past its end).
void MarkPlanned(const std::string& name, uint32_t block, uint32_t blockCount);
void Clear();
}  // namespace PlannedBlockMap
