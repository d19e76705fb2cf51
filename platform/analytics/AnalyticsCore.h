#ifndef ANALYTICSCORE_H
#define ANALYTICSCORE_H

#include "Ne3Val.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// The analytics core and library behind Ne3Val.h. The motion engine sees the
// test picture's moving box (CTestPicture::BoxAt) in its 640x360 engine
// frame, after the mirror and flip the codec core applies, as one valid
// object of kind 3, and hits a rule while the box's centre is in its zone or
// the box touches its line; the tamper engine reports tampering while the
// picture is covered; faces are found only when scripted. Tests queue
// results of their own, make calls fail and read what the service wrote.
// Thread: every call takes the core's mutex; the library's calls come from
// the analytics thread, the control calls from tests.
class CAnalyticsCore {
public:
    enum { FRAME_WIDTH = 640, FRAME_HEIGHT = 360, PROC_WIDTH = 320, PROC_HEIGHT = 180,
           FIRST_CAPACITY = 0x10000, SECOND_CAPACITY = 0x10000, MODEL_CAPACITY = 0x20000,
           AREA_SIZE = 4096, OD_BUFFER_SIZE = 64, MAX_OBJECTS = 96 };

    // A result a test queues: it is given before any result of the picture.
    struct Scripted {
        std::vector<tagNE3_VAL_OD_OBJECT> objects;
        uint32_t hitMask = 0;
        int64_t objectCount = -1;   // -1: the number of objects
        int64_t listLength = -1;    // -1: 40 bytes an object
        uint32_t counted = 0;
    };
    // How often each call was made, by name without the "ne3_" prefix.
    struct Counts {
        int memoryQueries = 0, shutdowns = 0, cancels = 0, boots = 0, completes = 0;
    };

    static CAnalyticsCore& Get();

    // Back to a core that was never booted, with no script.
    void Reset();
    // The next n memory queries fail with this errno.
    void FailMemoryQuery(int err, int n = 1);
    void SetCapacities(uint32_t first, uint32_t second, uint32_t model);
    // Calls by name ("od_open", "fd_get_area_data_mem", ...) fail until cleared.
    void FailCall(const std::string& name, bool fail = true);
    // Area counts of the motion and face engines (1 each by default).
    void SetAreaCounts(uint16_t od, uint16_t fd);
    void QueueResult(const Scripted& result);
    void QueueFaces(int results);
    void SetCovered(bool covered);
    // Results waiting beyond the one of the picture (ne3_val_od_get_data_status).
    void SetBacklog(uint32_t n);
    // Off: without a script the engine sees an empty picture instead of the box.
    void SetPictureResults(bool on);

    Counts GetCounts();
    // The bytes the service moved into the destinations at boot.
    std::vector<uint8_t> Loaded(int which);   // 0 first image, 1 second, 2 model
    bool IsBooted();
    bool IsOpen(const std::string& engine);    // "val", "od", "ta", "fd", "dis"; open and started
    bool IsRunning(const std::string& engine);
    tagNE3_VAL_OD_CTRL LastOdCtrl();
    tagNE3_VAL_OD_CTRL_VMFPARAM LastRules();
    tagNE3_VAL_TA_CTRL LastTaCtrl();
    tagNE3_VAL_FD_CTRL LastFdCtrl();
    int OdSetCount();
    // Where the box stands now in the engine frame (x0, y0, x1, y1), mirror and flip applied.
    void BoxNow(int box[4]);

    // The library side.
    int MemoryInfo(tagNE3_CL_CPU3_MEMORY_INFO* info);
    int Core(const char* call);
    int Val(const char* call);
    int AreaData(uint32_t* address, uint32_t* size);
    int GetCtrl(tagNE3_VAL_CTRL* ctrl);
    int SetCtrl(const tagNE3_VAL_CTRL* ctrl);
    int Engine(const char* engine, const char* call);
    int OdGetCtrl(tagNE3_VAL_OD_CTRL* ctrl);
    int OdSetCtrl(const tagNE3_VAL_OD_CTRL* ctrl);
    int OdArea(uint16_t* count, uint32_t* address);
    int OdStatus(uint32_t* waiting);
    int OdData(int discard, tagNE3_VAL_OD_RESULT* result);
    int OdClear();
    int TaCtrl(tagNE3_VAL_TA_CTRL* get, const tagNE3_VAL_TA_CTRL* set);
    int TaStatus(uint32_t* waiting);
    int TaData(tagNE3_VAL_TA_RESULT* result);
    int FdCtrl(tagNE3_VAL_FD_CTRL* get, const tagNE3_VAL_FD_CTRL* set);
    int FdArea(uint16_t* count, uint32_t* address);
    int FdStatus(uint32_t* waiting);
    int FdData(tagNE3_VAL_FD_RESULT* result);
    int Release(const char* engine);

private:
    CAnalyticsCore();
    // Memory below 4 GB, named by a u32, kept for the life of the process.
    static uint32_t Low(size_t size);
    bool Failing(const char* call) const { return m_sFail.count(call) != 0; }
    bool Started(const char* engine) const { return m_sStarted.count(engine) != 0; }
    // The result of the picture now: the box and the rules it hits.
    void PictureResult(tagNE3_VAL_OD_RESULT* result);
    void FillResult(const Scripted& s, tagNE3_VAL_OD_RESULT* result);
    uint32_t RuleHits(const int box[4]);

    std::mutex m_mutex;
    Counts m_counts;
    int m_nMemoryErr;
    int m_nMemoryErrCount;
    uint32_t m_aCapacity[3];
    uint32_t m_aDest[3];
    bool m_bBooted;
    std::set<std::string> m_sFail;
    std::set<std::string> m_sOpen;
    std::set<std::string> m_sStarted;
    uint16_t m_uOdAreas;
    uint16_t m_uFdAreas;
    std::deque<Scripted> m_dScript;
    int m_nFaces;
    bool m_bCovered;
    uint32_t m_uBacklog;
    bool m_bPicture;
    uint32_t m_uLastHits;
    int m_nOdSets;
    tagNE3_VAL_CTRL m_valCtrl;
    tagNE3_VAL_OD_CTRL m_odCtrl;
    tagNE3_VAL_TA_CTRL m_taCtrl;
    tagNE3_VAL_FD_CTRL m_fdCtrl;
    tagNE3_VAL_OD_CTRL_VMFPARAM m_rules;
    uint32_t m_uValArea;       // the library's area data
    uint32_t m_uValBuffer;     // the buffer word 3 names
    uint32_t m_uOdArea;        // tagNE3_VAL_OD_AREA_DATA
    uint32_t m_uFdArea;
    uint32_t m_uObjects;       // the object list given with a result
    uint32_t m_uCountInfo;
};

#endif
