/*
 * Runs callbacks at their due times in the thread that calls HandleTasks, while other threads may
 * add tasks. Insert files a task in m_mNewTasks and signals an eventfd that ends the owner's Rest;
 * HandleTasks moves new tasks to m_mDueTasks and runs those due with the lock released. The
 * running mark keeps other methods from removing a task during its callback. CDelayMsgQueue uses
 * such tasks to send messages later and owns a copy of each until it is sent or discarded.
 */
#include "DelayQueue.h"
#include "BasicMsgSvr.h"
#include "MonoClock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <unistd.h>

namespace {

const long NSEC_PER_SEC = 1000000000L;

struct timespec Now()
{
    struct timespec ts;
    CMonoClock::Now(&ts);
    return ts;
}

// Carries full seconds over: 999999999 ns plus 1 gives one second more and 0 ns.
void AddNsec(struct timespec* ts, long long nsec)
{
    long long total = (long long)ts->tv_nsec + nsec;
    ts->tv_sec += (time_t)(total / NSEC_PER_SEC);
    ts->tv_nsec = (long)(total % NSEC_PER_SEC);
}

// Inserts under a due time not yet taken: equal times move on by 1 ns, so
// a task queued later for the same time runs later. The taken times lie
// together in the map, so one walk from the first finds the free one; the
// lock is held for that walk and nothing else.
void InsertUnique(CDelayQueue::TaskMap& map, struct timespec due, const TaskInfo& task)
{
    // With 5 s and 5 s + 1 ns taken, a third task for 5 s lands at 5 s + 2 ns. The walk ends right
    // behind the insertion point, which makes it an exact hint.
    auto it = map.lower_bound(due);
    for (; it != map.end() && it->first.tv_sec == due.tv_sec && it->first.tv_nsec == due.tv_nsec; ++it)
        AddNsec(&due, 1);
    map.emplace_hint(it, due, task);
}

TaskInfo MakeTask(TaskCallback callback, void* user, const TaskArg* arg)
{
    TaskInfo task;
    memset(&task, 0, sizeof(task));
    task.callback = callback;
    task.user = user;
    if (arg) task.arg = *arg;
    return task;
}

TaskArg ValueArg(int value)
{
    TaskArg arg;
    memset(&arg, 0, sizeof(arg));
    // Widened with its sign first, so -1 becomes all ones. IsTaskFound converts its value the same
    // way, or the two would not compare equal.
    arg.word[0] = (uintptr_t)(intptr_t)value;
    return arg;
}

} // namespace

CDelayQueue::CDelayQueue() : m_nNextTaskId(1), m_nWakeFd(-1)
{
    pthread_mutex_init(&m_mutex, nullptr);
    m_tsReference = Now();
}

// Tasks still queued vanish without DiscardTask. A derived class whose tasks own memory has to
// drop them in its own destructor, while its override still applies.
CDelayQueue::~CDelayQueue()
{
    if (m_nWakeFd >= 0) close(m_nWakeFd);
    pthread_mutex_destroy(&m_mutex);
}

// The descriptor is made on first use. If that fails the result is negative, which poll() ignores,
// so Rest becomes a plain timed wait on the socket.
int CDelayQueue::WakeFd()
{
    pthread_mutex_lock(&m_mutex);
    if (m_nWakeFd < 0) m_nWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    const int fd = m_nWakeFd;
    pthread_mutex_unlock(&m_mutex);
    return fd;
}

void CDelayQueue::Wake()
{
    // Made here too: a wake before the owner's first rest must end that rest.
    pthread_mutex_lock(&m_mutex);
    if (m_nWakeFd < 0) m_nWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    WakeLocked();
    pthread_mutex_unlock(&m_mutex);
}

// The caller holds m_mutex.
void CDelayQueue::WakeLocked()
{
    if (m_nWakeFd < 0) return;
    // Fails only once 2^64 - 2 wakes went unread: the owner is awake then.
    const uint64_t one = 1;
    ssize_t n = write(m_nWakeFd, &one, sizeof(one));
    (void)n;
}

void CDelayQueue::Rest(int sock, int waitUs, int capMs)
{
    struct pollfd p[2] = {{sock, POLLIN, 0}, {WakeFd(), POLLIN, 0}};
    // Rounded up, so that the owner does not wake just before the task is due: 1500 us gives 2 ms.
    // A negative wait, meaning no task, or one beyond the cap gives capMs.
    int ms = waitUs >= 0 && waitUs < capMs * 1000 ? (waitUs + 999) / 1000 : capMs;
    // A ready socket only ends the rest; its data is left for the caller to receive.
    if (poll(p, 2, ms) > 0 && p[1].revents) ClearWake();
}

void CDelayQueue::ClearWake()
{
    pthread_mutex_lock(&m_mutex);
    uint64_t count;
    // One read sets the counter back to zero however many wakes it holds. The descriptor is
    // non-blocking, so a counter already at zero does not stall the caller with the lock held.
    if (m_nWakeFd >= 0 && read(m_nWakeFd, &count, sizeof(count)) < 0) count = 0;
    pthread_mutex_unlock(&m_mutex);
}

int CDelayQueue::Insert(TaskInfo* task, const struct timespec* base, long long sec, long long nsec)
{
    if (!task) return -1;
    pthread_mutex_lock(&m_mutex);
    // Without a base the delay counts from now; a base lets a periodic task add to its last due
    // time and not drift.
    struct timespec due = base ? *base : Now();
    due.tv_sec += (time_t)sec;
    AddNsec(&due, nsec);
    TaskInfo copy = *task;
    copy.running = 0;
    copy.id = m_nNextTaskId++;
    // New tasks wait in a map of their own until the next HandleTasks call, so a callback that
    // queues itself with no delay cannot keep one call running for ever.
    InsertUnique(m_mNewTasks, due, copy);
    WakeLocked();
    pthread_mutex_unlock(&m_mutex);
    return 0;
}

int CDelayQueue::AddTask(TaskInfo* task, const struct timespec* base, int delayUs)
{
    if (delayUs < 0) delayUs = 0;
    // 2500000 us becomes 2 s and 500000000 ns. The wider type is needed before the multiplication,
    // as 999999 * 1000 is near the limit of an int.
    return Insert(task, base, delayUs / 1000000, (long long)(delayUs % 1000000) * 1000);
}

int CDelayQueue::AddTask(TaskCallback callback, void* user, TaskArg* arg, int delayUs)
{
    TaskInfo task = MakeTask(callback, user, arg);
    return AddTask(&task, nullptr, delayUs);
}

int CDelayQueue::AddTask(TaskCallback callback, void* user, int value, int delayUs)
{
    TaskArg arg = ValueArg(value);
    return AddTask(callback, user, &arg, delayUs);
}

// For delays an int of microseconds cannot hold, which ends at about 2147 s. A negative delay
// counts as none.
int CDelayQueue::AddTaskSec(TaskInfo* task, const struct timespec* base, int delaySec)
{
    if (delaySec < 0) delaySec = 0;
    return Insert(task, base, delaySec, 0);
}

int CDelayQueue::AddTaskSec(TaskCallback callback, void* user, TaskArg* arg, int delaySec)
{
    TaskInfo task = MakeTask(callback, user, arg);
    return AddTaskSec(&task, nullptr, delaySec);
}

int CDelayQueue::AddTaskSec(TaskCallback callback, void* user, int value, int delaySec)
{
    TaskArg arg = ValueArg(value);
    return AddTaskSec(callback, user, &arg, delaySec);
}

// Returns how many tasks ran. *wait is written only when none did, so after a positive result the
// caller should call again before resting and not use the old value.
int CDelayQueue::HandleTasks(int* wait)
{
    pthread_mutex_lock(&m_mutex);
    // A new task's time may already be taken among the due ones, so it is made unique again here.
    for (auto& entry : m_mNewTasks) InsertUnique(m_mDueTasks, entry.first, entry.second);
    m_mNewTasks.clear();
    pthread_mutex_unlock(&m_mutex);

    // Read once for the whole call: tasks falling due while callbacks run are left for the next
    // call.
    const struct timespec now = Now();
    stTimeValComp earlier;
    int ran = 0;
    for (;;) {
        pthread_mutex_lock(&m_mutex);
        auto it = m_mDueTasks.begin();
        if (it == m_mDueTasks.end() || earlier(now, it->first)) {
            pthread_mutex_unlock(&m_mutex);
            break;
        }
        // Other threads never remove a running task, so the node stays put.
        it->second.running = 1;
        // Released for the callback, which may add, search or erase tasks itself; with the lock
        // held those calls would deadlock.
        pthread_mutex_unlock(&m_mutex);

        if (it->second.callback) it->second.callback(it->second.user, &it->second.arg, &it->first);

        pthread_mutex_lock(&m_mutex);
        // Inserting or erasing other entries leaves a map iterator valid, so it still points at
        // this task. DiscardTask is not called: a callback that ran must itself release what its
        // argument owns.
        m_mDueTasks.erase(it);
        pthread_mutex_unlock(&m_mutex);
        ++ran;
    }

    if (wait && ran == 0) {
        pthread_mutex_lock(&m_mutex);
        if (m_mDueTasks.empty()) {
            *wait = -1;
        } else {
            const struct timespec& first = m_mDueTasks.begin()->first;
            // A first task due 2.5 ms after now gives 2500. Waits above one second are cut to
            // 1000000, and an empty queue gives -1.
            long long us = ((long long)(first.tv_sec - now.tv_sec) * NSEC_PER_SEC +
                            (first.tv_nsec - now.tv_nsec)) / 1000;
            if (us < 0) us = 0;
            *wait = us > 1000000 ? 1000000 : (int)us;
        }
        pthread_mutex_unlock(&m_mutex);
    }
    return ran;
}

// Removes at most one task from each map, the earliest with this callback, and returns 1 even if
// both had one. A task that is running is passed over, so a callback can erase a later task of its
// own kind.
int CDelayQueue::EraseTask(TaskCallback callback)
{
    int removed = 0;
    pthread_mutex_lock(&m_mutex);
    for (auto it = m_mDueTasks.begin(); it != m_mDueTasks.end(); ++it) {
        if (it->second.callback == callback && !it->second.running) {
            // Runs with m_mutex held, so an override must not call back into the queue.
            DiscardTask(&it->second);
            m_mDueTasks.erase(it);
            removed = 1;
            break;
        }
    }
    for (auto it = m_mNewTasks.begin(); it != m_mNewTasks.end(); ++it) {
        if (it->second.callback == callback) {
            DiscardTask(&it->second);
            m_mNewTasks.erase(it);
            removed = 1;
            break;
        }
    }
    pthread_mutex_unlock(&m_mutex);
    return removed ? 1 : -1;
}

// Compares only the first argument word. The running task does not count, so a callback can ask
// whether another one like it is already waiting.
int CDelayQueue::IsTaskFound(TaskCallback callback, int value)
{
    uintptr_t word = (uintptr_t)(intptr_t)value;
    int found = 0;
    pthread_mutex_lock(&m_mutex);
    for (auto& entry : m_mDueTasks) {
        const TaskInfo& t = entry.second;
        if (t.callback == callback && t.arg.word[0] == word && !t.running) found = 1;
    }
    for (auto& entry : m_mNewTasks) {
        const TaskInfo& t = entry.second;
        if (t.callback == callback && t.arg.word[0] == word) found = 1;
    }
    pthread_mutex_unlock(&m_mutex);
    return found;
}

int CDelayQueue::DropAllTasks()
{
    pthread_mutex_lock(&m_mutex);
    // A task whose callback is running stays until HandleTasks is done with it.
    for (auto it = m_mDueTasks.begin(); it != m_mDueTasks.end();) {
        if (it->second.running) {
            ++it;
            continue;
        }
        DiscardTask(&it->second);
        it = m_mDueTasks.erase(it);
    }
    for (auto& entry : m_mNewTasks) DiscardTask(&entry.second);
    m_mNewTasks.clear();
    pthread_mutex_unlock(&m_mutex);
    return 0;
}

int CDelayQueue::DumpTasks()
{
    // Kept for its callers' sake; it has nothing to report.
    pthread_mutex_lock(&m_mutex);
    pthread_mutex_unlock(&m_mutex);
    return 0;
}

int CDelayQueue::CheckTimeShift(struct timespec* now)
{
    struct timespec current = Now();
    if (now) *now = current;
    stTimeValComp earlier;
    if (!earlier(current, m_tsReference)) return 0;

    // How far the clock now lies behind the time taken at construction; with no backward step the
    // tasks stay as they are.
    long long shift = (long long)(m_tsReference.tv_sec - current.tv_sec) * NSEC_PER_SEC +
                      (m_tsReference.tv_nsec - current.tv_nsec);
    pthread_mutex_lock(&m_mutex);
    // Collected apart, because tasks put back into the map being walked could be met and shifted
    // again.
    TaskMap moved;
    for (auto it = m_mDueTasks.begin(); it != m_mDueTasks.end();) {
        if (it->second.running) {
            ++it;
            continue;
        }
        struct timespec due = it->first;
        AddNsec(&due, -shift);
        moved.emplace(due, it->second);
        it = m_mDueTasks.erase(it);
    }
    // Running tasks kept their places, and a shifted time may coincide with one of them.
    for (auto& entry : moved) InsertUnique(m_mDueTasks, entry.first, entry.second);
    pthread_mutex_unlock(&m_mutex);
    return 0;
}

// ---- CDelayMsgQueue ----

CDelayMsgQueue::~CDelayMsgQueue()
{
    // Pending sends will never run: their message copies go with them.
    DropAllTasks();
}

// The data is copied, so the caller may reuse its buffer at once. Of dest only the pointer is
// kept: the string, like the sender, must last until the message goes out.
int CDelayMsgQueue::AddMsg(CBasicMsgSvr* sender, const char* dest, unsigned char* data, int len,
                           int delay, bool sec)
{
    if (len < 0 || (len > 0 && !data)) return -1;
    // At least one byte is asked for, so a null result means failure even for an empty message.
    unsigned char* copy = (unsigned char*)malloc(len > 0 ? len : 1);
    if (!copy) return -1;
    if (len > 0) memcpy(copy, data, len);
    TaskArg arg;
    memset(&arg, 0, sizeof(arg));
    arg.word[0] = (uintptr_t)dest;
    arg.word[1] = (uintptr_t)copy;
    arg.word[2] = (uintptr_t)len;
    return sec ? AddTaskSec(DelayedMsgHandlerS, sender, &arg, delay)
               : AddTask(DelayedMsgHandlerS, sender, &arg, delay);
}

int CDelayMsgQueue::AddMsgTask(CBasicMsgSvr* sender, const char* dest, unsigned char* data, int len,
                               int delayUs)
{
    return AddMsg(sender, dest, data, len, delayUs, false);
}

int CDelayMsgQueue::AddMsgTaskSec(CBasicMsgSvr* sender, const char* dest, unsigned char* data, int len,
                                  int delaySec)
{
    return AddMsg(sender, dest, data, len, delaySec, true);
}

// One attempt: the copy is freed whether or not the send succeeded, and the word is cleared so
// that the pointer cannot be freed again.
int CDelayMsgQueue::DelayedMsgHandlerS(void* sender, TaskArg* arg, const struct timespec*)
{
    const char* dest = (const char*)arg->word[0];
    unsigned char* copy = (unsigned char*)arg->word[1];
    int len = (int)arg->word[2];
    int rc = -1;
    if (sender) rc = static_cast<CBasicMsgSvr*>(sender)->SendTo(dest, copy, len);
    free(copy);
    arg->word[1] = 0;
    return rc;
}

void CDelayMsgQueue::DiscardTask(TaskInfo* task)
{
    // Other callbacks can share this queue, and their second word need not be an allocated
    // pointer.
    if (task->callback != DelayedMsgHandlerS) return;
    free((void*)task->arg.word[1]);
    task->arg.word[1] = 0;
}

// ---- SelectSleep ----

int SelectSleep(int usec)
{
    if (usec <= 0) return 0;
    // The end is fixed beforehand, so signals that interrupt select() do not lengthen the sleep:
    // each round waits only for what remains.
    struct timespec end = Now();
    AddNsec(&end, (long long)usec * 1000);
    long long remaining = usec;
    for (;;) {
        struct timeval tv = {0, (suseconds_t)remaining};
        int rc = select(0, nullptr, nullptr, nullptr, &tv);
        if (rc == 0) return 0;
        int err = errno;
        struct timespec now = Now();
        remaining = ((long long)(end.tv_sec - now.tv_sec) * NSEC_PER_SEC + (end.tv_nsec - now.tv_nsec)) / 1000;
        if (remaining <= 0) return 0;
        // After an error other than an interruption select() is not tried again; usleep() covers
        // the rest.
        if (err != EINTR) return usleep((useconds_t)remaining);
    }
}
