#ifndef QDX4300RPROTOCOL_H
#define QDX4300RPROTOCOL_H

#include "ProtocolMgr.h"

// The command set of the camera-module family: command templates and their
// argument encoders, option tables, the stored MCUVERSION sequence, and the
// synchronous version, feature and warm-up queries used while Turret starts.
// Threads as CProtocolMgr; the synchronous queries run before the main
// thread's loop starts.
class CQDx4300RProtocol : public CProtocolMgr {
public:
    enum { LEVEL_LOW = 0, LEVEL_MIDDLE, LEVEL_HIGH };

    explicit CQDx4300RProtocol(const char* model);
    ~CQDx4300RProtocol() override;

    int EncodeMove(const char* name, const char* arg) override;
    int EncodeStop(const char* name, const char* arg) override;
    int EncodeZoom(const char* name, const char* arg) override;
    int EncodeFocus(const char* name, const char* arg) override;
    int EncodeSetProtocol(const char* name, const char* arg) override;
    int EncodeStepAFLevel(const char* name, const char* arg);
    int ParseMCUVersion(const unsigned char* data, int len, char* text) override;
    int QueryFeatures(int* word) override;
    int QueryMCUVersion(char* text, int size) override;
    int QueryWarmUpStatus(int* status) override;
    int SetDNStepAFLevels(const int* levels) override;
    int FormatReplyText(const char* name, const char* area, char* text, int size) override;
    int RegisterSequences() override;
    int BuildCommandTable() override;
    int BuildOptionTables() override;
    int InitBypassFrame(const unsigned char* bytes, TransStep* step, int count) override;
    int InitFrame(const CmdStep& tmpl, TransStep* step) override;

private:
    // The version text of four version bytes, two digits each, in one
    // format whether a query or the stored sequence read it.
    static void FormatMCUVersion(const unsigned char* bytes, char* text, int size);
    void InitDefaults();
    // One synchronous query E0 <code>: up to 10 attempts of write, probe and
    // read; 0 with the checked reply, or -1.
    int Query(unsigned char code, MsgFrame* reply);
    // The appended bytes of a zoom or focus command: the direction byte
    // when one matched, then a step count, the free-run code or the speed.
    int EncodeLens(const char* name, const char* arg, const char* const dirA[3], unsigned char codeA,
                   const char* const dirB[3], unsigned char codeB, int speed);

    int m_nFeatureWord;
    int m_anStepAF[3];
};

#endif
