#ifndef CODECMGR_H
#define CODECMGR_H

#include "QuendaTextOverlayConfig.h"

#include <ctime>
#include <vector>

class CVidEncode;
struct VidEncConfig;
struct VidEncExtConfig;

// The video encoder objects of the camera/video thread, one slot per encoder
// id; emptying a slot deletes its object.
// Thread: slots change only in the camera/video thread, under its overlay
// mutex, so that overlay setters called from the main loop (which hold the
// same mutex) never meet an object being deleted.
class CCodecMgr {
public:
    CCodecMgr() {}
    virtual ~CCodecMgr();
    virtual CQuendaTextOverlayConfig* GetTextOverlayConfig() { return nullptr; }

    void Init(int count);
    // A new encoder for id (H.264 for codec 1, Motion JPEG for 0) kept in its
    // slot; null on failure, with the object's factory flag in *factoryFlag.
    CVidEncode* CreateCodec(int id, VidEncConfig* cfg, VidEncExtConfig* ext, int* factoryFlag);
    int DelCodec(int id);
    void ClearAllCodecs();
    void SetForceQP(int) {}
    void SetForceQP2() {}
    CVidEncode* GetUrgentCodec(struct timespec* now, int* index);

    // The object of a slot; null for an empty slot or an id outside the slots.
    CVidEncode* GetCodec(int id) const;
    int GetSlotCount() const { return (int)m_vCodecs.size(); }

protected:
    std::vector<CVidEncode*> m_vCodecs;
};

// The codec manager with the overlay setters: each reaches one encoder (id in
// the slots) or all of them, and remembers what was applied.
// Thread: callers hold the camera/video thread's overlay mutex.
class CCodecMgrExt : public CCodecMgr {
public:
    CCodecMgrExt() {}
    ~CCodecMgrExt() override {}

    int SetTextFontSize(int size, int e);
    int SetTextFontColor(int colour, int e);
    int SetTextFontColor(unsigned char r, unsigned char g, unsigned char b, unsigned char a, int e);
    int SetText(const char* text, int e);
    int SetUserTitle(const char* title, int e);
    int SetString(int kind, int x, int y, const char* text, int e);
    int SetDateTime(long* now, int flag);
    void SetMode(int mode);
    int ResetNormalModeFlags();
    void ResetMultilineModeFlags() { m_applied.m_strUserText.clear(); }

    const CQuendaTextOverlayConfig& Applied() const { return m_applied; }

private:
    template <class Call>
    int ForTargets(int e, const Call& call);

    CQuendaTextOverlayConfig m_applied;
};

#endif
