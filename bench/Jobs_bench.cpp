// Jobs per second through four-stage chains (read, decompress, patch, write) on one pool of
// processor-count workers, the shape of the installer's data path; beside it the same chains on a
// plain pool (one locked queue, processor-count threads, each stage queueing the next), the least
// any scheduler must do. Both run in turn in one run.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "System/Jobs/Jobs.h"
#include "System/System/System.h"
#include "bench/SideBySide.h"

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

// The work of one stage over one block.
uint64_t Stage(uint64_t v, uint32_t stage) {
    for (int i = 0; i < 64; ++i) {
        v = v * 6364136223846793005ull + 1442695040888963407ull + stage;
    }
    return v;
}

// A small piece of work over the block it receives.
class StageJob : public Job {
public:
    explicit StageJob(uint32_t stage) : Job(1), stage_(stage) {}
    bool Run() override {
        SetResult(new Block(Stage(static_cast<Block*>(GetInput(0))->value, stage_)));
        return true;
    }
    uint32_t GetKey() override { return stage_; }

private:
    uint32_t stage_;
};

// One pass of chains four-stage chains through the job framework.
double JobChains(JobController& controller, int chains) {
    return bench::Seconds([&] {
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
    });
}

class PlainPool {
public:
    explicit PlainPool(unsigned workers) {
        for (unsigned i = 0; i < workers; ++i) {
            threads_.emplace_back([this] { Work(); });
        }
    }
    ~PlainPool() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }
    void Post(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            tasks_.push_back(std::move(task));
        }
        wake_.notify_one();
    }

private:
    void Work() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) {
                return;
            }
            std::function<void()> task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

struct ChainsLeft {
    std::mutex mutex;
    std::condition_variable done;
    int left = 0;
};

// Runs stage on the block, then queues the next stage with the new block; the last one counts the
// chain as done.
void RunStage(PlainPool* pool, ChainsLeft* chains, std::unique_ptr<Block> block, uint32_t stage) {
    auto next = std::make_unique<Block>(Stage(block->value, stage));
    block.reset();
    if (stage + 1 < 4) {
        pool->Post([pool, chains, next = next.release(), stage]() mutable {
            RunStage(pool, chains, std::unique_ptr<Block>(next), stage + 1);
        });
        return;
    }
    benchmark::DoNotOptimize(next->value);
    std::lock_guard<std::mutex> guard(chains->mutex);
    if (--chains->left == 0) {
        chains->done.notify_one();
    }
}

// The same chains on the plain pool.
double PlainPoolChains(PlainPool& pool, int chains) {
    return bench::Seconds([&] {
        ChainsLeft left;
        left.left = chains;
        for (int c = 0; c < chains; ++c) {
            pool.Post([&pool, &left, c] {
                RunStage(&pool, &left, std::make_unique<Block>(static_cast<uint64_t>(c)), 0);
            });
        }
        std::unique_lock<std::mutex> lock(left.mutex);
        left.done.wait(lock, [&left] { return left.left == 0; });
    });
}

void BM_FourStageChains(benchmark::State& state) {
    const int chains = static_cast<int>(state.range(0));
    const auto workers = static_cast<int32_t>(Zentrova::System::GetProcessorCount());
    JobController controller;
    controller.AddPool(workers);
    PlainPool pool(static_cast<unsigned>(workers));
    bench::RunSideBySide(state,
                         std::to_string(chains) + " four-stage job chains on " + std::to_string(workers) + " workers",
                         "a plain pool (one locked queue)", bench::Rounds(5),
                         [&] { return JobChains(controller, chains); }, [&] { return PlainPoolChains(pool, chains); });
    const double jobs = 4.0 * chains;
    state.counters["ours_jobs_per_s"] = jobs / state.counters["ours_s"];
    state.counters["theirs_jobs_per_s"] = jobs / state.counters["theirs_s"];
}
BENCHMARK(BM_FourStageChains)
    ->Arg(1000)
    ->Arg(10000)
    ->Apply(bench::InTurn);

}  // namespace
