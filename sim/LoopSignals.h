#ifndef LOOPSIGNALS_H
#define LOOPSIGNALS_H

class CBasicMsgSvr;

// Ends a stand-in program's message loop on SIGTERM or SIGINT, so that the
// program closes what it opened and removes its endpoint on the way out.
// Thread: the main thread, before the loop runs.
class CLoopSignals {
public:
    static void Install(CBasicMsgSvr* loop);
    static void Remove();

private:
    static void StopS(int signal);
    static CBasicMsgSvr* volatile sm_pLoop;
};

#endif
