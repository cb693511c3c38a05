/*
 * Records jobs and the edges between them, checks the result and hands the runnable jobs to a
 * controller. Connect enters each edge in the edge list, in its source's target entry and in its
 * destination's slot bits, so lookups need no search. AssignWorkOrder then validates, wires and
 * submits in that order, after which results travel through the jobs' own target references.
 */
#include <set>

#include "System/Jobs/Jobs.h"

namespace Zentrova::Jobs {

JobGraph* JobGraph::Create() {
    return new JobGraph();
}

void JobGraph::Destroy(JobGraph* graph) {
    delete graph;
}

int32_t JobGraph::AddJob(Job* job) {
    jobs_.emplace_back(job);
    targets_.push_back(-1);
    slotsIn_.push_back(0);
    return static_cast<int32_t>(jobs_.size()) - 1;
}

RefPtr<Job> JobGraph::GetJob(int32_t n) const {
    if (n < 0 || n >= GetJobCount()) {
        return RefPtr<Job>();
    }
    return jobs_[n];
}

int32_t JobGraph::GetTarget(int32_t from) const {
    return from >= 0 && from < GetJobCount() ? targets_[from] : -1;
}

bool JobGraph::IsConnected(int32_t to, int32_t slot) const {
    if (to < 0 || to >= GetJobCount() || slot < 0 || slot >= kMaxInputs) {
        return false;
    }
    return (slotsIn_[to] & (1u << slot)) != 0;
}

bool JobGraph::Connect(int32_t from, int32_t to, int32_t slot) {
    const int32_t count = GetJobCount();
    if (from < 0 || from >= count || to < 0 || to >= count) {
        return false;
    }
    const Job* target = jobs_[to].Get();
    if (target == nullptr || slot < 0 || slot >= target->GetInputCount()) {
        return false;
    }
    if (GetTarget(from) != -1 || IsConnected(to, slot) || target->HasInput(slot)) {
        return false;
    }
    edges_.push_back(Edge{from, to, slot});
    targets_[from] = to;
    // Slot 2 sets the bit worth 4; with at most four slots the mask fits a byte.
    slotsIn_[to] = static_cast<uint8_t>(slotsIn_[to] | (1u << slot));
    return true;
}

bool JobGraph::HasCycleFrom(int32_t n) const {
    std::set<int32_t> visited;
    while (n != -1) {
        if (!visited.insert(n).second) {
            return true;
        }
        n = GetTarget(n);
    }
    return false;
}

bool JobGraph::Validate() const {
    // Linear in the graph's size, so that graphs of many thousands of jobs validate quickly. A job's walk ends at a job without a target, or comes back to a job already on it. Colour
    // 1 marks the current walk, 2 jobs whose walk is known to end.
    const int32_t count = GetJobCount();
    const std::vector<int32_t>& next = targets_;
    std::vector<uint8_t> colour(count, 0);
    for (int32_t start = 0; start < count; ++start) {
        int32_t n = start;
        while (n != -1 && colour[n] == 0) {
            colour[n] = 1;
            n = next[n];
        }
        // Earlier walks were recoloured 2, so meeting 1 means this walk met itself: with targets
        // {1, 2, 1}, the walk from 0 marks 0, 1, 2 and comes back to 1.
        if (n != -1 && colour[n] == 1) {
            return false;
        }
        for (n = start; n != -1 && colour[n] == 1; n = next[n]) {
            colour[n] = 2;
        }
    }
    for (int32_t j = 0; j < count; ++j) {
        const Job* job = jobs_[j].Get();
        if (job == nullptr) {
            return false;
        }
        for (int32_t slot = 0; slot < job->GetInputCount(); ++slot) {
            const bool edge = IsConnected(j, slot);
            // Both true would let a delivered result replace the preset input; both false would
            // leave the slot without a source.
            if (edge == job->HasInput(slot)) {
                return false;
            }
        }
    }
    return true;
}

void JobGraph::WireOutputs() {
    for (const Edge& edge : edges_) {
        // The source holds a counted reference to its target, so the chain outlives the graph. On
        // a cycle these references would keep the jobs alive forever, hence validation first.
        jobs_[edge.from]->SetTarget(jobs_[edge.to].Get(), edge.slot);
    }
}

bool JobGraph::AssignWorkOrder(JobController* controller) {
    if (controller == nullptr || !Validate()) {
        return false;
    }
    WireOutputs();
    std::vector<RefPtr<Job>> ready;
    for (const Edge& edge : edges_) {
        // Connect allows one edge per source, so no job enters the list twice.
        if (jobs_[edge.from]->IsReady()) {
            ready.push_back(jobs_[edge.from]);
        }
    }
    for (const RefPtr<Job>& job : ready) {
        controller->Submit(job);
    }
    return true;
}

}  // namespace Zentrova::Jobs
