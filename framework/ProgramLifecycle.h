#ifndef PROGRAMLIFECYCLE_H
#define PROGRAMLIFECYCLE_H

// How every camera program starts and stops. A signal handler only records
// SIGTERM or SIGINT; the program's stop messages call RequestStop; both lead
// to the one ordered shutdown that main runs. A message loop that ends
// (message 7, a failed receive) is a stop too, so a process never runs on
// deaf. A main reads top-down as its lifecycle:
//
//   int main()
//   {
//       CProgramLifecycle life("Service");           // pid file, signals recorded
//       int status = CProgramLifecycle::EXIT_OK;
//       {
//           CService svc;                            // main object: nothing fails here
//           if (svc.Initialize() != 0) {             // start-up; no exit() inside
//               status = CProgramLifecycle::EXIT_START_FAILED;
//           } else {
//               svc.RegMsgHandler(MSG_ConfigUpdate, CService::ConfigUpdateS);
//               svc.StartThreads();                  // worker threads
//               svc.InitMsgSvr("Svc", 1);            // endpoint
//               svc.AddListener();
//               life.EndOnStop(&svc);                // a signal or stop message ends this loop
//               svc.MsgLoop();                       // loop, on the main thread
//           }
//       }                                            // ordered shutdown: threads stopped and
//                                                    // joined in the destructor, objects freed
//       return life.Exit(status);
//   }
//
// Where the program's start reads its settings, main runs it through
// StartWithDatabase, so that a database another process holds for long
// delays the start instead of ending the program, and its stop messages
// still reach it meanwhile:
//
//       std::unique_ptr<CService> svc;
//       int rc = life.StartWithDatabase(CSqlite3::CONFIG_DB,
//                                       [&] { svc.reset(new CService); return svc->Initialize(); },
//                                       [&] { svc.reset(); }, "Svc");
//
// A program whose loops run on threads of their own watches them instead and
// waits on the main thread: life.Watch(&thr); life.WaitForStop(); then stops
// and joins them in order.
//
// Thread: built, waited on and destroyed by the main thread. RequestStop and
// the signal handler may run on any thread.

#include <atomic>
#include <functional>
#include <initializer_list>

class CBasicMsgSvr;

class CProgramLifecycle {
public:
    // Exit statuses: an ordered stop, whatever asked for it, ends with 0;
    // a program that cannot start ends with 1 (the supervisor starts it again).
    enum { EXIT_OK = 0, EXIT_START_FAILED = 1 };
    enum { MAX_LOOPS = 4, WAKE_CHECK_MS = 200 };
    // StartWithDatabase: started, or a stop came first (nothing left started).
    enum { STARTED = 0, START_STOPPED = 1 };
    // How often a start that waits for the database looks at it again.
    enum { DB_RETRY_MS = 500 };

    // Writes "/tmp/<program>.pid" (a stand-in of another firmware program
    // writes none) and records SIGTERM and SIGINT from now on.
    explicit CProgramLifecycle(const char* program, bool writePidFile = true);
    ~CProgramLifecycle();

    // A stop (signal or RequestStop) clears this loop's running flag, and
    // the loop's end counts as a stop. For loops that main itself runs, or
    // whose running flag main's own loop shares.
    void EndOnStop(CBasicMsgSvr* loop);
    // The loop's end counts as a stop; a stop leaves the loop to main's
    // ordered shutdown.
    void Watch(CBasicMsgSvr* loop);

    // Main thread: returns once a stop is recorded, a watched loop has ended
    // or done() (checked at least every WAKE_CHECK_MS) says the program ends.
    void WaitForStop(const std::function<bool()>& done = nullptr);

    // A message that stops the program: its id, and its flag (-1: any).
    struct StopMessage {
        int id;
        int flag;
    };
    // Main thread: runs start (builds the main object and reads the settings
    // the program starts with) once the database file can be read. A start
    // during which a read gave up on a database that another process held
    // beyond the busy policy read nothing sure: undo() takes it back and it
    // runs again once the database can be read. The first wait says on
    // standard error what it waits for, and its end. A stop ends the wait
    // and a read in start at once: a signal, or, while endpoint is given,
    // message 7 or one of stops sent to that endpoint, which the wait binds
    // and leaves to start. STARTED, START_STOPPED, or start's own failure
    // (negative), after which the caller tidies up as it would after start.
    int StartWithDatabase(const char* file, const std::function<int()>& start, const std::function<void()>& undo,
                          const char* endpoint = nullptr, std::initializer_list<StopMessage> stops = {});

    // A loop being destroyed: a later stop no longer touches its running
    // flag. Called by the loop's destructor.
    static void Forget(CBasicMsgSvr* loop);

    // Any thread: a stop message. Does not wait.
    static void RequestStop();
    // A stop recorded by a signal or RequestStop.
    static bool IsStopRequested();
    // The recorded signal, 0 when none came.
    static int Signal();
    // Whether a stop is recorded or a loop given to EndOnStop or Watch ended.
    bool IsEnding() const;

    // main's last line: says on standard error how the program ended (all
    // its threads joined by then) and returns the status for main to return.
    int Exit(int status);

private:
    static void RecordSignalS(int sig);
    static void Wake();
    static void EndLoops();
    static bool StopRequestedS() { return IsStopRequested(); }
    // Waits up to ms for a stop, a signal or a stop message at the endpoint
    // (null: none); whether one came.
    bool PauseForStop(int ms, CBasicMsgSvr* endpoint = nullptr);

    static std::atomic<int> sm_nSignal;
    static std::atomic<int> sm_fStopRequested;
    static std::atomic<int> sm_nWakeFd;
    static std::atomic<std::atomic<int>*> sm_apEndFlags[MAX_LOOPS];

    const char* m_pszProgram;
    int m_anWake[2];
    const CBasicMsgSvr* m_apWatched[MAX_LOOPS];

    CProgramLifecycle(const CProgramLifecycle&) = delete;
    CProgramLifecycle& operator=(const CProgramLifecycle&) = delete;
};

#endif
