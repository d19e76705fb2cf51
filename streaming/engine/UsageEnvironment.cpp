/*
 * Shared base of environment and scheduler; a task is moved by cancelling it and queueing it anew.
 */
#include "UsageEnvironment.h"

UsageEnvironment::UsageEnvironment(TaskScheduler& scheduler)
    : m_pMediaState(nullptr), m_pSocketState(nullptr), m_scheduler(scheduler)
{
}

UsageEnvironment::~UsageEnvironment()
{
}

void UsageEnvironment::Dispose()
{
    // While either pointer is set this call does nothing; deletion then takes another call once
    // both are null.
    if (m_pMediaState == nullptr && m_pSocketState == nullptr) delete this;
}

TaskScheduler::TaskScheduler() : m_uStepCount(0), m_pHeartbeat(nullptr), m_nErrorState(0)
{
}

TaskScheduler::~TaskScheduler()
{
}

void TaskScheduler::MoveDelayedTask(DelayedTaskId& id, int64_t microseconds, DelayedTaskProc* proc,
                                    void* clientData)
{
    RemoveDelayedTask(id);
    id = AddDelayedTask(microseconds, proc, clientData);
}

int TaskScheduler::MsToNextTask()
{
    return 0;
}
