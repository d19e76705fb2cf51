// The framework's timer queue with many tasks of one due time, as a burst of
// retries queues them: adding them and running them in the order added.

#include "DelayQueue.h"

#include <benchmark/benchmark.h>
#include <cstring>

namespace {

int CountS(void* user, TaskArg*, const struct timespec*)
{
    ++*static_cast<int*>(user);
    return 0;
}

void BM_TasksOfOneDueTime(benchmark::State& state)
{
    const int tasks = (int)state.range(0);
    for (auto _ : state) {
        CDelayQueue queue;
        struct timespec due;
        clock_gettime(CLOCK_MONOTONIC, &due);
        int ran = 0;
        TaskInfo task;
        memset(&task, 0, sizeof(task));
        task.callback = CountS;
        task.user = &ran;
        for (int i = 0; i < tasks; ++i) queue.AddTask(&task, &due, 0);
        queue.HandleTasks();
        benchmark::DoNotOptimize(ran);
    }
    state.SetItemsProcessed(state.iterations() * tasks);
}

}  // namespace

BENCHMARK(BM_TasksOfOneDueTime)->Arg(100)->Arg(2000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
