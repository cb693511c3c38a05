// Jobs per second through four-stage chains (read, decompress, patch, write) on one pool of
// processor-count workers, the shape of the installer's data path.
#include <benchmark/benchmark.h>

#include <vector>

#include "System/Jobs/Jobs.h"
#include "System/System/System.h"

namespace {

using Zentrova::Jobs::Job;
using Zentrova::Jobs::JobController;
using Zentrova::Jobs::JobData;
using Zentrova::Jobs::JobGraph;

class Block : public JobData {
public:
    explicit Block(uint64_t v) : value(v) {}
    uint64_t value;
};

// A small piece of work over the block it receives.
class StageJob : public Job {
public:
    explicit StageJob(uint32_t stage) : Job(1), stage_(stage) {}
    bool Run() override {
        uint64_t v = static_cast<Block*>(GetInput(0))->value;
        for (int i = 0; i < 64; ++i) {
            v = v * 6364136223846793005ull + 1442695040888963407ull + stage_;
        }
        SetResult(new Block(v));
        return true;
    }
    uint32_t GetKey() override { return stage_; }

private:
    uint32_t stage_;
};

void BM_FourStageChains(benchmark::State& state) {
    const int chains = static_cast<int>(state.range(0));
    JobController controller;
    controller.AddPool(static_cast<int32_t>(Zentrova::System::GetProcessorCount()));
    for (auto _ : state) {
        JobGraph* graph = JobGraph::Create();
        for (int c = 0; c < chains; ++c) {
            int previous = -1;
            for (uint32_t stage = 0; stage < 4; ++stage) {
                StageJob* job = new StageJob(stage);
                if (stage == 0) {
                    job->SetInput(0, new Block(static_cast<uint64_t>(c)));
                }
                const int n = graph->AddJob(job);
                if (previous != -1) {
                    graph->Connect(previous, n, 0);
                }
                previous = n;
            }
        }
        graph->AssignWorkOrder(&controller);
        JobGraph::Destroy(graph);
        while (controller.ProcessCompleted()) {
        }
    }
    state.SetItemsProcessed(state.iterations() * chains * 4);
}
BENCHMARK(BM_FourStageChains)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
