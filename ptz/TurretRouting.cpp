/*
 * Turns received messages into commands for the camera module or for an RS-485 head. OnPTZControl
 * looks up the handler of the sub-id, or leaves the message to RouteRS485 when RS-485 support is
 * on. GB/T 28181 texts are split into a command word and letter values; their handlers queue a
 * module command directly or build a command list that enters OnPTZControl again. Both look-up
 * tables must be filled by RegisterMsgHandlers and RegisterCmdFuncs first, or the messages find no
 * handler. Configuration and day/night messages take their own way at the end.
 */
#include "HexBytes.h"
#include "Turret.h"
#include "Sqlite3Wrap.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

CFuncMap<std::string, GBTCmdFunc> CTurret::sm_GBTCommandMap;

namespace {

// The text of a received message 2, 3004, 5000 or 5001, cut at the length at
// byte 8 when that is shorter; empty for a negative length.
std::string MsgText(MsgHeader* msg)
{
    MsgStr* str = reinterpret_cast<MsgStr*>(msg);
    const char* text = MsgStrText(str);
    if (str->len < 0) return std::string();
    return std::string(text, strnlen(text, (size_t)str->len));
}

bool ContainsNoCase(const char* text, const char* word)
{
    return strcasestr(text, word) != nullptr;
}

} // namespace

CTurret::CmdHandler CTurret::LookupMsgHandler(int id, int subId)
{
    auto it = m_mCommandCodeHandlers.find(std::make_pair(id, subId));
    return it == m_mCommandCodeHandlers.end() ? nullptr : it->second;
}

int CTurret::AddMsgHandler(int id, int subId, CmdHandler handler)
{
    // emplace does not replace an entry: a second handler for the same pair is refused with -1 and
    // the first one stays.
    return m_mCommandCodeHandlers.emplace(std::make_pair(id, subId), handler).second ? 0 : -1;
}

int CTurret::RegisterMsgHandlers()
{
    const struct {
        int subId;
        CmdHandler handler;
    } rows[] = {
        {CMD_PTZCommands, &CTurret::OnCommandList},   {CMD_PTZCommands2, &CTurret::OnCommandList},
        {CMD_PTZRaw, &CTurret::OnRawFrame},           {CMD_LensReinit, &CTurret::OnLensReinit},
        {CMD_LensHold, &CTurret::OnLensHold},         {CMD_OrientationChanged, &CTurret::OnOrientationChanged},
    };
    for (const auto& r : rows)
        if (AddMsgHandler(MSG_Command, r.subId, r.handler) != 0) return -1;
    return 0;
}

int CTurret::OnPTZControl(MsgHeader* msg)
{
    if (m_nRS485Support == 1) return RouteRS485(msg);
    CmdHandler handler = LookupMsgHandler(MSG_Command, msg->flag);
    // A sub-id without a handler is ignored and returns 0, not an error.
    return handler ? (this->*handler)(msg) : 0;
}

int CTurret::RouteRS485(MsgHeader* msg)
{
    // The enable setting blocks only CMD_PTZCommands; the other sub-ids pass even while PTZ is
    // switched off.
    if (!m_pRS485 || (msg->flag == CMD_PTZCommands && m_nPTZEnable == 0)) return -1;
    m_pRS485->HandleCmdMsg(msg);
    int result = 0;
    bool handed = false;
    PTZCommandNode req;
    // One message can yield several requests, and the loop takes them until none is left. If the
    // message yields none, the camera-module handler is not called either and the result is 0.
    while (m_pRS485->PopCommand(&req) == 0) {
        unsigned char bytes[sizeof(PTZCommandRecord::bytes)];
        int len = 0;
        int rc = m_pRS485->ExecuteCmd(req, bytes, &len);
        if (rc == 0) {
            // The finished bytes for the head travel through the camera module's queue, with the
            // pause that the protocol wants between commands.
            result = m_pCamProtocol ? m_pCamProtocol->EnqueueBypass(bytes, len, 0, m_pRS485->CommandPauseMs()) : -1;
            continue;
        }
        if (rc == CPTZProtocol::ERR_NO_PRESET) SendLogF(LOG_LVL_WARNING, "No stored preset %s to go to", req.arg);
        // The whole message goes to the camera module once, however many
        // of its requests the protocol cannot build.
        if (handed) continue;
        handed = true;
        CmdHandler handler = LookupMsgHandler(MSG_Command, msg->flag);
        if (handler) result = (this->*handler)(msg);
    }
    // This is the result of the last request passed on; an earlier failure can be hidden by a
    // later success.
    return result;
}

int CTurret::OnCommandList(MsgHeader* msg)
{
    std::string text = MsgText(msg);
    size_t start = 0;
    // "MOVE:left;ZOOM:tele" makes two calls. The result of each is ignored, so a bad item does not
    // hold up the next; empty items fail the colon test in StepCommand.
    while (start < text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        StepCommand(text.substr(start, end - start).c_str());
        start = end + 1;
    }
    return 0;
}

// Makes a short press a single step and a long one a continuous motion. The first "MOVE:left" is
// queued as "MOVE_STEP:left" and sets state 1; a repeat is queued unchanged and sets state 2. A
// stop then sends nothing after state 1, but is queued after state 2, and in both cases the state
// returns to 0.
int CTurret::StepCommand(const char* item)
{
    // The strrchr below relies on this test: without a colon it would return null.
    if (!strchr(item, ':')) return -1;
    // Has to be tested before the motion words, because a text such as "Stop:Move" contains both.
    if (ContainsNoCase(item, "STOP")) {
        int state = m_nStepState;
        m_nStepState = 0;
        // A stop after a single step: the short press was the step.
        if (state == 1) return 0;
        return QueueModuleCmd(item, 0);
    }
    for (const char* word : {"MOVE", "ZOOM", "FOCUS"}) {
        if (!ContainsNoCase(item, word)) continue;
        if (m_nStepState == 0) {
            std::string step = std::string(word) + "_STEP" + strrchr(item, ':');
            m_nStepState = 1;
            return QueueModuleCmd(step.c_str(), 0);
        }
        m_nStepState = 2;
        return QueueModuleCmd(item, 0);
    }
    return QueueModuleCmd(item, 0);
}

int CTurret::OnRawFrame(MsgHeader* msg)
{
    if (!m_pCamProtocol) return -1;
    MsgFrame frame;
    std::string text = MsgText(msg);
    frame.len = HexToBytes(text.c_str(), (int)text.size(), frame.data, FRAME_SIZE);
    if (frame.len <= 0) {
        SendLogF(LOG_LVL_WARNING, "Raw camera module frame refused: %.64s", text.c_str());
        return -1;
    }
    // Written straight to the port, not through the queue. The flag is set only after a complete
    // write; ReportReply clears it when the completion frame arrives.
    if (m_pCamProtocol->WriteFrame(frame, 10) == frame.len) {
        std::lock_guard<std::mutex> lock(m_mtxRawFrame);
        m_fRawPending = 1;
    }
    return -1;
}

int CTurret::ParseCmdArgs(const char* text, GBTArgs& args)
{
    const char* p = text;
    for (;;) {
        // "P:1,T:0,Z:2" stores P as 1, T as 0 and Z as 2. Parsing ends at the first malformed
        // entry and keeps those before it. The result is 0 even then, so a missing letter shows up
        // only in GetArgs. Testing p[0] first keeps p[1] inside the text.
        if (!p[0] || p[1] != ':') break;
        char* end = nullptr;
        long value = strtol(p + 2, &end, 10);
        if (end == p + 2) break;
        args.Update(p[0], (int)value);
        const char* comma = strchr(end, ',');
        if (!comma || !comma[1]) break;
        p = comma + 1;
    }
    return 0;
}

void CTurret::RegisterCmdFuncs()
{
    const struct {
        const char* word;
        GBTCmdFunc func;
    } rows[] = {
        {"PTZ", OnGBTPTZ},
        {"FI", OnGBTFocusIris},
        {"PRESETADD", OnGBTPresetTour},
        {"PRESETTRN", OnGBTPresetTour},
        {"PRESETDEL", OnGBTPresetTour},
        {"CRUISEADD", OnGBTCruiseAdd},
        {"CRUISEDELALL", OnGBTCruiseClear},
        {"CRUISEDEL", OnGBTCruiseDelete},
        {"CRUISESPD", OnGBTNoAction},
        {"CRUISEDWELL", OnGBTNoAction},
        {"CRUISESTART", OnGBTNoAction},
        {"SCANSTART", OnGBTNoAction},
        {"SCANLEFT", OnGBTNoAction},
        {"SCANRIGHT", OnGBTNoAction},
        {"SCANSPD", OnGBTNoAction},
    };
    // The look-up takes the whole word before the underscore, so "CRUISEDEL" and "CRUISEDELALL"
    // cannot be confused and the order of the rows does not matter.
    for (const auto& r : rows) sm_GBTCommandMap.AddFunc(r.word, r.func);
}

int CTurret::OnCmdFuncMsg(MsgHeader* msg)
{
    if (m_nPTZSupport == 0 || !m_pCamProtocol || m_pCamProtocol->GetFd() < 0) return -1;
    MsgStr* str = reinterpret_cast<MsgStr*>(msg);
    if (msg->flag != GBT_PTZCmd || str->len < 0) return -1;
    std::string text = MsgText(msg);
    // Splits at the first underscore: "FI_F:1,I:0,f:3,i:0" gives the word "FI" and the arguments
    // behind it.
    size_t us = text.find('_');
    if (text.empty() || us == std::string::npos) return -1;
    auto it = sm_GBTCommandMap.m_map.find(text.substr(0, us));
    if (it == sm_GBTCommandMap.m_map.end()) return -1;
    GBTArgs args;
    ParseCmdArgs(text.c_str() + us + 1, args);
    return it->second(this, args);
}

namespace {

// The values of the letters, or false when one is missing.
bool GetArgs(GBTArgs& args, const char* letters, int* values)
{
    // The letters are case-sensitive, so P and p are two values. The array must have room for one
    // int per letter, and may be partly filled when the result is false.
    for (int i = 0; letters[i]; ++i) {
        auto it = args.m_map.find(letters[i]);
        if (it == args.m_map.end()) return false;
        values[i] = it->second;
    }
    return true;
}

} // namespace

int CTurret::OnGBTPTZ(CTurret* turret, GBTArgs& args)
{
    int v[6];
    // All six letters must be present, although only the three capitals choose the command.
    if (!GetArgs(args, "PTZptz", v)) return -1;
    const int pan = v[0], tilt = v[1], zoom = v[2];
    const char* text = nullptr;
    if (pan == 1 || pan == 2) {
        text = pan == 1 ? "MOVE_STEP:right" : "MOVE_STEP:left";
        turret->m_nLastMotion = MOTION_MOVE;
    }
    // Later axes overwrite earlier ones, since one command is sent per message: P:1 with T:1 sends
    // "MOVE_STEP:down" only. These commands go directly to the queue and leave the state of
    // StepCommand alone.
    if (tilt == 1 || tilt == 2) {
        text = tilt == 1 ? "MOVE_STEP:down" : "MOVE_STEP:up";
        turret->m_nLastMotion = MOTION_MOVE;
    }
    if (zoom == 1 || zoom == 2) {
        text = zoom == 1 ? "ZOOM_STEP:tele2" : "ZOOM_STEP:wide2";
        turret->m_nLastMotion = MOTION_ZOOM;
    }
    // All zeros means stop but names no axis, so the last motion decides: after a zoom it is
    // "Stop:Zoom", otherwise, and before any motion, "Stop:Move".
    if (pan == 0 && tilt == 0 && zoom == 0) text = turret->m_nLastMotion == MOTION_ZOOM ? "Stop:Zoom" : "Stop:Move";
    // Values other than 0, 1 and 2 name no motion: nothing is sent.
    return text ? turret->QueueModuleCmd(text, 0) : -1;
}

int CTurret::OnGBTFocusIris(CTurret* turret, GBTArgs& args)
{
    int v[4];
    if (!GetArgs(args, "FIfi", v)) return -1;
    // Only F chooses the command: 1 is near, 2 is far, and any other value stops the focus. The
    // other letters must be present but are not used.
    const char* text = v[0] == 1 ? "FOCUS_STEP:near" : v[0] == 2 ? "FOCUS_STEP:far" : "Stop:focus";
    return turret->QueueModuleCmd(text, 0);
}

int CTurret::OnGBTPresetTour(CTurret*, GBTArgs& args)
{
    int p;
    return GetArgs(args, "P", &p) ? 0 : -1;
}

int CTurret::OnGBTNoAction(CTurret*, GBTArgs&)
{
    return 0;
}

int CTurret::RouteCommandList(const char* text)
{
    MsgStr msg;
    memset(&msg, 0, sizeof(msg));
    memcpy(msg.hdr.sender, EP_WEB, sizeof(msg.hdr.sender));
    msg.hdr.id = MSG_Command;
    msg.hdr.flag = CMD_PTZCommands;
    snprintf(msg.text, sizeof(msg.text), "%s", text);
    // Measured after snprintf, so that it fits a text that was cut; MsgText reads no further than
    // this length.
    msg.len = (int32_t)strlen(msg.text);
    // Going through OnPTZControl lets an RS-485 head receive the list as well, under the same
    // rules as a received message.
    return OnPTZControl(&msg.hdr);
}

int CTurret::RouteCruise(CTurret* turret, GBTArgs& args, const char* verb)
{
    int v[2];
    bool clear = strcmp(verb, "CLEAR") == 0;
    // CLEAR needs only the group, and v[1] then stays unset and unused. G:2 with P:5 gives
    // "PRESETGROUP:ADD,2,5" for ADD and "PRESETGROUP:CLEAR,2" for CLEAR.
    if (!GetArgs(args, clear ? "G" : "GP", v)) return -1;
    char text[64];
    if (clear) snprintf(text, sizeof(text), "PRESETGROUP:CLEAR,%d", v[0]);
    else snprintf(text, sizeof(text), "PRESETGROUP:%s,%d,%d", verb, v[0], v[1]);
    return turret->RouteCommandList(text);
}

int CTurret::OnGBTCruiseAdd(CTurret* turret, GBTArgs& args)
{
    return RouteCruise(turret, args, "ADD");
}

int CTurret::OnGBTCruiseDelete(CTurret* turret, GBTArgs& args)
{
    return RouteCruise(turret, args, "DELETE");
}

int CTurret::OnGBTCruiseClear(CTurret* turret, GBTArgs& args)
{
    return RouteCruise(turret, args, "CLEAR");
}

int CTurret::OnConfigChanged(MsgHeader* msg)
{
    // Comes first because the serial branch below uses m_anSerial. If the read fails, the earlier
    // values stay in use.
    ReadPTZConfig();
    // The speeds are applied on every configuration message, whatever its flag; if that fails, the
    // protocol and serial changes below are not handled.
    if (ApplySpeeds() != 0) return -1;
    if (msg->flag == CFG_PTZProtocol) {
        if (m_pRS485) {
            m_pRS485->PushCommand("MOVE", "STOP");
            if (m_pRS485->LoadProtocolFile() != 0) SendLogF(LOG_LVL_WARNING, "The RS-485 protocol cannot be loaded");
        }
        return 0;
    }
    if (msg->flag == CFG_PTZSerial && m_nRS485Support == 1) {
        // The head's pause between commands follows the new baud rate.
        if (m_pRS485) {
            // Set before CommandPauseMs is asked, so the logged pause belongs to the new baud
            // rate.
            m_pRS485->SetLineSettings(m_anSerial);
            SendLogF(LOG_LVL_PROGRESS, "RS-485 bus at %d baud: %d ms between commands", m_anSerial[0],
                     m_pRS485->CommandPauseMs());
        }
        // The camera module gets the same settings, because the head's bytes pass through it.
        QueueSetProtocol();
        return 0;
    }
    return -1;
}

int CTurret::OnCameraSequence(MsgHeader* msg)
{
    if (!m_pCamProtocol) return -1;
    std::string text = MsgText(msg);
    int rc = m_pCamProtocol->RunSequence(text.c_str(), 0);
    if (rc != 0) SendLogF(LOG_LVL_WARNING, "Unknown camera module sequence: %.64s", text.c_str());
    return rc;
}

int CTurret::OnDayNight(MsgHeader* msg)
{
    std::string text = MsgText(msg);
    MsgHeader notice;
    memset(&notice, 0, sizeof(notice));
    memcpy(notice.sender, EP_PTZ, sizeof(notice.sender));
    notice.id = MSG_ConfigUpdate;

    if (strncmp(text.c_str(), "DAYNIGHT:", 9) == 0) {
        // The event process is not notified of a change that came from itself.
        if (strncmp(msg->sender, EP_EVENT, 3) != 0) {
            notice.flag = CFG_Capture;
            SendTo(EP_EVENT, &notice, sizeof(notice));
        }
        // For these two modes the notice is all that happens: no command goes to the module. Other
        // DAYNIGHT values go on to the queue below.
        if (text.find(":EXT") != std::string::npos || text.find(":SCHEDULE") != std::string::npos) return 0;
    } else if (strncmp(text.c_str(), "DNSCHEDULE:", 11) == 0) {
        notice.flag = CFG_DayNightSchedule;
        SendTo(EP_EVENT, &notice, sizeof(notice));
        return 0;
    }
    // Comes before the general queueing, so that a DNABFMODE level is not sent a second time in
    // its original form.
    if (FilterDNABFMode(text.c_str(), (int)text.size()) == 0) return 0;
    if (strncmp(text.c_str(), "ONEPUSHAF", 9) == 0) SendLogF(LOG_LVL_PROGRESS, "OnePushAF's just worked");
    return QueueModuleCmd(text.c_str(), 0);
}
