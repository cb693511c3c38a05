// Bringing streaming storage up once per process, and its small public switches and totals.
// Shutting it down again is ShutdownStreaming (FileLayer.h).
#pragma once

#include <cstdint>

#include "System/Streaming/FetchQueue.h"
#include "System/Streaming/FileLayer.h"
#include "System/Streaming/TransferStatistics.h"

namespace Zentrova::Streaming {

// Loads the manifest (from source, else from the fallback path, which a good load from the source is
// copied to), makes queue (or the default queue) current, ranks the manifest's servers and pushes the
// streaming layer; true when streaming runs (at once when it already does). Relative local names
// (the source, the fallback path, and what the manifest names) are read from the base folder when it
// is one, else from the source's folder; the process's working folder is left alone. No source loads
// nothing and succeeds.
bool InitializeStreaming(const char* source, const char* baseFolder, IQueue* queue, const char* fallbackPath);

// Whether the current manifest came from the fallback path after the source failed.
bool IsManifestFromFallback();
// The local and total bytes of the open streamed files.
void GetStreamingTotals(uint64_t* localBytes, uint64_t* totalBytes);
// The manifest's size of a streamed file; false when streaming is off or the path is not streamed.
bool GetStreamedFileSize(const char* path, uint64_t* size);

void SetSlotSize(uint32_t size);
uint32_t GetSlotSize();
void SetTransportCookie(const char* name, const char* value);
void SetTransportTimeout(uint32_t milliseconds);
uint32_t GetTransportAverageRate();
uint32_t GetTransportReceivedBytes();
// Stops the current manifest's download by reference.
void CancelManifestDownload();

}  // namespace Zentrova::Streaming
