// Compressor: the encoding and imaging service.
#include "AudEncodeThr.h"
#include "AudOutIPCThr.h"
#include "AudOutThr.h"
#include "CVThr.h"
#include "Compressor.h"
#include "EncAssistThr.h"
#include "ProgramLifecycle.h"
#include "Sqlite3Wrap.h"
#include "SysPath.h"
#include "VCAThr.h"
#include "VidEncode.h"

#include <cstdio>
#include <unistd.h>

namespace {

const char kProgram[] = "Compressor";

} // namespace

int main()
{
    CProgramLifecycle life(kProgram);
    CCompressor* compressor = nullptr;
    CCVThr* cv = nullptr;
    bool video = false;
    // The settings come first: while another process holds the database the
    // start waits for it, and a stop meanwhile ends the program.
    int status = CProgramLifecycle::EXIT_OK;
    const int started = life.StartWithDatabase(
        CSqlite3::CONFIG_DB,
        [&] {
            compressor = new CCompressor();
            // Without the platform's video channel there is nothing to encode.
            video = compressor->HasVideoChannel();
            if (!video) return 0;
            CVidEncode::Initialize();
            compressor->RegisterHandlers();
            // Bound before any thread starts: a peer that hears from them can
            // already reach "Enc", and a message 7 it sends waits in the socket
            // for the loop instead of being lost.
            compressor->InitMsgSvr(EP_ENCODER, 0);
            compressor->AddListener();
            cv = CCVThr::InitInstance();
            CEncAssistThr::InitInstance();
            CAudEncodeThr::InitInstance();
            if (cv->Initialize(EP_CAMVIDEO) != 0) {
                // Without its capture settings the camera has no video control.
                compressor->SendLog(LOG_LVL_ERROR, "Compressor cannot start its camera/video thread");
                return -1;
            }
            return 0;
        },
        [&] {
            CCVThr::DestoryInstance();
            cv = nullptr;
            delete compressor;
            compressor = nullptr;
        },
        EP_ENCODER);
    if (started != CProgramLifecycle::STARTED) {
        if (started != CProgramLifecycle::START_STOPPED) status = CProgramLifecycle::EXIT_START_FAILED;
    } else if (video) {
        CEncAssistThr* eas = CEncAssistThr::InitInstance();
        CAudEncodeThr* au = CAudEncodeThr::InitInstance();
        const bool audio = CProcessSpec::sm_spec[5] || CProcessSpec::sm_spec[6];
        // A thread that could not bind its endpoint would never hear
        // message 7: it is not started, and no other thread (none runs
        // yet) finds its object.
        CVCAThr* vca = CProcessSpec::sm_spec[8] ? CVCAThr::InitInstance() : nullptr;
        if (vca && (vca->Initialize(EP_ANALYTICS) != 0 || vca->StartThread(1) != 0)) {
            cv->SendLog(LOG_LVL_ERROR, "Compressor runs without its analytics thread");
            CVCAThr::DestoryInstance();
            vca = nullptr;
        }
        eas->Initialize(EP_ENCASSIST);
        eas->StartThread(1);
        cv->SetSchedPolicy(SCHED_RR);
        if (cv->StartThread(-40) != 0) {
            compressor->SendLog(LOG_LVL_WARNING, "Real-time scheduling refused: CNV runs at normal priority");
            cv->StartThread(1);
        }
        if (audio) {
            // Started even without its settings: it then only reports liveness.
            au->Initialize(EP_AUDIOIN);
            au->StartThread(1);
        }
        life.EndOnStop(compressor);
        compressor->ServeWithoutWaiting();
        compressor->MsgLoop();

        compressor->Terminate();
        eas->JoinThread();
        if (vca) vca->JoinThread();
        if (audio) {
            // Without their endpoints the audio threads hear no message 7.
            au->StopThread();
            if (CAudOutIPCThr::sm_pSelf) {
                CAudOutIPCThr::sm_pSelf->StopThread();
                CAudOutIPCThr::sm_pSelf->JoinThread();
            }
            au->JoinThread();
        }
        cv->JoinThread();
    }
    CEncAssistThr::DestoryInstance();
    CAudOutThr::DestoryInstance();
    CAudEncodeThr::DestoryInstance();
    // Stops the engines and shuts the analytics core down, once the thread polling them has ended.
    CVCAThr::DestoryInstance();
    CCVThr::DestoryInstance();
    delete compressor;
    char pid[64];
    snprintf(pid, sizeof(pid), "/tmp/%s.pid", kProgram);
    unlink(CSysPath(pid));
    // A restart asked for by the service (factory settings, parameter file,
    // reboot) ends with the status it gave.
    return life.Exit(status != CProgramLifecycle::EXIT_OK ? status : CCompressor::ExitStatus());
}
