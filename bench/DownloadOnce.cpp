// bench_download_once TORRENT FOLDER: one download by our downloader in a process of its own, so that
// the download benchmarks measure its memory as they measure the other programs'. Prints the line
// of DownloadBench::MeasuredLine; exits 1 when the download did not finish.
#include <cstdio>

#include "bench/DownloadBench.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s TORRENT FOLDER\n", argv[0]);
        return 2;
    }
    const DownloadBench::Measured measured = DownloadBench::DownloadInThisProcess(argv[1], argv[2]);
    std::fputs(DownloadBench::MeasuredLine(measured).c_str(), stdout);
    return measured.done ? 0 : 1;
}
