// The camera/video thread's video encoder configuration, profile limits and
// capture settings.
#include "CVThr.h"
#include "Compressor.h"
#include "DBMsgSvr.h"
#include "KeyValueQuery.h"
#include "MaxProfileCheck.h"
#include "QuendaISPCtrl.h"
#include "QuendaOSD.h"
#include "Sqlite3Wrap.h"
#include "VideoEncoderEnable.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Turns the stored video and capture settings into running encoders. DBVidConfigRead reads and
// corrects one encoder's settings; VidConfigUpdate compares them with the copy in m_vVidEncConfig
// and either adjusts the codec or rebuilds it through CreateCodec. RecreateCodecsIfNecessary fits
// the streams to the profile limits, which depend on the capture settings in m_stCapConfig, so
// those must be current first. Corrections that must wait for a busy database or an outstanding
// read are noted in m_busyReads. Codecs are created and deleted under m_overlayMutex, which the
// overlay code also holds while drawing.
const char kFactoryDatabase[] = "/usr/local/orvix/conf/default.db";

// A decimal cell; NULL reads as 0.
int Dec(const char* cell)
{
    return cell ? (int)strtol(cell, nullptr, 10) : 0;
}

std::string Num(int value)
{
    return std::to_string(value);
}

} // namespace

// The values are bound to the placeholders in order, so params needs one entry for each question
// mark. Its strings must live until the call returns.
int CCVThr::ExecBound(const char* sql, const std::vector<const char*>& params)
{
    CSqlite3Wrap q;
    return q.ExecBound(m_pDB, sql, params);
}

// Fills cfg and ext for one encoder, correcting values that do not fit the sensor. The query joins
// four tables, so a row missing in any of them gives -1 with both records untouched. The caller
// must zero cfg first, because HighProfile is not set on every path. last holds the settings in
// force, or is null at the start.
int CCVThr::DBVidConfigRead(int encoder, VidEncConfig* cfg, VidEncExtConfig* ext, const VidEncConfig* last)
{
    if (!m_pDB) return -1;
    std::string id = Num(encoder);
    CSqlite3Wrap q;
    if (q.QueryBound(m_pDB,
                     "select cap.VideoStandard, vid.Enable, vid.Codec, vid.Resolution, vid.FrameRate, vid.GOPSize, "
                     "vid.QualityType, vid.Quality, vid.BitRate, ve.CBRPriority, ve.SmartCodecType, ve.EnabledRegions, "
                     "ve.SRC1X, ve.SRC1Y, ve.SRC1W, ve.SRC1H, ve.SRC1Q, ve.SRC2X, ve.SRC2Y, ve.SRC2W, ve.SRC2H, "
                     "ve.SRC2Q, s.EnableMCF from VideoEncoder vid, VideoSource cap, VideoEncoderExt ve, Stream s "
                     "where vid.VideoEncoderID = ?1 AND ve.VideoEncoderID = ?1 AND s.VideoEncoderID = ?1",
                     {id.c_str()}) != 0 ||
        q.Rows() < 1)
        return -1;
    const int sensor = m_stCapConfig.SensorFramerate;
    // A correction against a sensor rate whose owed read is still to come
    // is made in force only: the stored setting may be right for the rate
    // that read brings. The encoder is read again behind it, and what it
    // then runs with is written. A write another process holds off is owed
    // the same way, once the database is free.
    const bool sensorSettled = !(PendingReads() & READ_CAPTURE);
    auto writeBack = [&](const char* sql, int value) {
        // While the capture settings are still to be read, the sensor rate used here may be stale,
        // so the correction is owed instead of written.
        if (!sensorSettled) {
            m_busyReads.Owe(READ_VIDEO << encoder);
            return;
        }
        std::string v = Num(value);
        // A failure for a reason other than a busy database is not owed, since trying again would
        // not help.
        if (ExecBound(sql, {v.c_str(), id.c_str()}) != 0 && CSqlite3::Busy(m_pDB))
            m_busyReads.OweBusy(READ_VIDEO << encoder);
    };
    // A value outside its range is refused with a line naming it: the
    // encoder keeps its last good one. At start there is none: the value is
    // taken as the table gives it (a size code it does not know is the
    // encoder's default size, a bit rate the codec refuses brings the
    // factory settings).
    auto take = [&](const char* field, int value, bool good, int kept) {
        if (good) return value;
        char kind[48];
        snprintf(kind, sizeof(kind), "VideoEncoder %s %d", field, encoder);
        if (last)
            m_logPacer.Log(LOG_LVL_WARNING, kind, "VideoEncoder %s %d of encoder %d is out of range: %d kept", field,
                           value, encoder, kept);
        else
            m_logPacer.Log(LOG_LVL_WARNING, kind, "VideoEncoder %s %d of encoder %d is out of range", field, value,
                           encoder);
        return last ? kept : value;
    };
    cfg->VideoStandard = Dec(q.Cell(0, 0));
    // Refused at the start too, where none is in force: off, as the stream
    // service then has it.
    int enable = last ? last->Enable : 0;
    if (CVideoEncoderEnable::Parse(q.Cell(0, 1), &enable) != 0) {
        char kind[48], line[128];
        snprintf(kind, sizeof(kind), "VideoEncoder Enable %d", encoder);
        CVideoEncoderEnable::Refusal(q.Cell(0, 1), encoder, enable, line, sizeof(line));
        m_logPacer.Log(LOG_LVL_WARNING, kind, "%s", line);
    }
    cfg->Enable = enable;
    int v = Dec(q.Cell(0, 2));
    // In memory, codec 2 is held as codec 1 with HighProfile set. The kept value must be turned
    // back into 2, or refusing a bad codec would silently drop the high profile when 2 is split
    // again below.
    cfg->Codec = take("Codec", v, v >= 0 && v <= 2, last ? (last->Codec == 1 && last->HighProfile ? 2 : last->Codec) : 0);
    v = Dec(q.Cell(0, 3));
    cfg->Resolution = take("Resolution", v, v == 0 || v == 2 || v == 4 || v == 5, last ? last->Resolution : 0);

    const char* kSetRate = "update VideoEncoder set FrameRate=? where VideoEncoderID=?";
    int rate = Dec(q.Cell(0, 4));
    if (rate < 1) rate = 1;
    // A stream cannot run faster than the sensor: 60 with a sensor rate of 30 becomes 30, and the
    // table is corrected too.
    if (rate > sensor) {
        rate = sensor;
        writeBack(kSetRate, rate);
    }
    int key = rate;
    const bool stepped = CVidEncode::HasFramerateTable(sensor);
    // key receives the rate the codec's table offers for this sensor. A differing rate is replaced
    // by it and written back, so that the table shows what the stream really runs at.
    if (stepped && CVidEncode::GetFramerateIdxS(rate, &key, sensor) >= 0 && key != rate) {
        rate = key;
        writeBack(kSetRate, rate);
    }
    // A sensor rate without a table opens the codec at its full rate: the
    // stream runs at the sensor's rate.
    cfg->FrameRate = stepped ? rate : sensor;

    const char* kSetGop = "update VideoEncoder set GOPSize=? where VideoEncoderID=?";
    int gop = Dec(q.Cell(0, 5));
    // A group is at most one second of sensor frames: 90 at a sensor rate of 30 becomes 30.
    if (gop > sensor) {
        gop = sensor;
        writeBack(kSetGop, gop);
    } else if (gop < 1) {
        // No group would ever end: one key frame a second at the rate the
        // stream runs at. The table keeps its value, as it does a frame
        // rate of 0, so that a later rate brings its own group.
        gop = cfg->FrameRate;
    }
    cfg->GOPSize = gop;
    v = Dec(q.Cell(0, 6));
    cfg->QualityType = take("QualityType", v, v == 0 || v == 1, last ? last->QualityType : 0);
    cfg->Quality = Dec(q.Cell(0, 7));
    v = Dec(q.Cell(0, 8));
    // Constant bit rate coding needs a rate; Motion JPEG and quality-driven
    // coding do not read it.
    cfg->BitRate = take("BitRate", v, cfg->Codec == 0 || cfg->QualityType != 0 || v > 0, last ? last->BitRate : 0);
    // Split after the bit rate check above, which needs to know no more than whether the codec is
    // 0.
    if (cfg->Codec == 2) {
        cfg->Codec = 1;
        cfg->HighProfile = 1;
    }
    if (m_pSpec[2] == 0) cfg->HighProfile = 0;
    // AlignedTitleColumn chooses its table by this value, so the title's column follows the size
    // of encoder 0.
    if (encoder == 0) m_nPrimaryRes = cfg->Resolution;
    // Resolution keeps the code of the table, while ResWord is the mapped form that the
    // comparisons and the profile limits use.
    cfg->ResWord = ReMapResValue(cfg->Resolution, encoder);
    cfg->Reserved = 0;

    ext->CBRPriority = m_pSpec[10] ? Dec(q.Cell(0, 9)) : 0;
    // With this priority a group may not be longer than one second of the stream: at 15 frames a
    // second, a group of 30 becomes 15. It runs after the rate and group corrections because it
    // compares their results.
    if (ext->CBRPriority == 1 && cfg->FrameRate < cfg->GOPSize) {
        cfg->GOPSize = cfg->FrameRate;
        writeBack(kSetGop, cfg->GOPSize);
    }
    // Columns 10 to 21 fill twelve consecutive int32 fields from SmartCodecType on. The select
    // list and the order of the fields in VidEncExtConfig must therefore stay in step;
    // VidConfigUpdate compares the same 48 bytes.
    int32_t* regions = &ext->SmartCodecType;
    for (int c = 10; c <= 21; ++c) regions[c - 10] = Dec(q.Cell(0, c));
    ext->EnableMCF = Dec(q.Cell(0, 22));
    return 0;
}

// Deletes the encoder's codec and builds a new one from the stored copies, so those must be
// updated beforehand. A disabled encoder counts as success with no codec, unless force is set or
// it is the snapshot encoder, which is needed even when disabled.
int CCVThr::CreateCodec(int encoder, int force)
{
    {
        std::lock_guard<std::mutex> lock(m_overlayMutex);
        m_codecMgr.DelCodec(encoder);
    }
    if (encoder < 0 || encoder >= (int)m_vVidEncConfig.size()) return -1;
    if (m_vVidEncConfig[encoder].Enable == 0 && force == 0 && encoder != SNAPSHOT_ENCODER) return 0;
    int factory = 0;
    CVidEncode* codec;
    {
        // The lock covers just the creation and is released before FactoryFallback, which works on
        // the database.
        std::lock_guard<std::mutex> lock(m_overlayMutex);
        codec = m_codecMgr.CreateCodec(encoder, &m_vVidEncConfig[encoder], &m_vVidEncExtConfig[encoder], &factory);
    }
    if (codec) return 0;
    // The codec manager sets factory when the settings themselves call for the factory ones; other
    // failures end here.
    if (!factory) return -1;
    return FactoryFallback(encoder);
}

// Replaces refused settings by those of the factory database and ends the service so that it
// starts with them. It returns -1 in each case, as there is no codec either way.
int CCVThr::FactoryFallback(int encoder)
{
    static const char* const kColumns = "Enable, Codec, Resolution, FrameRate, GOPSize, QualityType, Quality, "
                                        "BitRate, ProfileIDC";
    std::string id = Num(encoder);
    sqlite3* factoryDb = nullptr;
    if (CSqlite3::OpenDB(kFactoryDatabase, &factoryDb) != 0) return -1;
    CSqlite3Wrap f;
    int rc = f.QueryBound(factoryDb, "select * from VideoEncoder where VideoEncoderID=?", {id.c_str()});
    std::vector<std::string> values;
    // Columns 1 to 9 of the factory table must be in the order of kColumns, since they are matched
    // by position. The values are copied out so that the factory database can be closed at once.
    if (rc == 0 && f.Rows() > 0)
        for (int c = 1; c <= 9; ++c) values.push_back(f.Cell(0, c) ? Num(Dec(f.Cell(0, c))) : "-1");
    sqlite3_close(factoryDb);
    if (values.size() != 9) return -1;

    // When the live settings already are the factory ones, writing them and
    // starting again would refuse the same settings for ever.
    CSqlite3Wrap live;
    std::string sql = std::string("select ") + kColumns + " from VideoEncoder where VideoEncoderID=?";
    bool same = live.QueryBound(m_pDB, sql.c_str(), {id.c_str()}) == 0 && live.Rows() > 0;
    // Both sides pass through the same number conversion, so a different spelling of the same
    // number is no difference. NULL counts as -1 on both.
    for (int c = 0; same && c < 9; ++c) same = (live.Cell(0, c) ? Num(Dec(live.Cell(0, c))) : "-1") == values[c];
    CSqlite3Wrap ext;
    // The two extended fields are compared with 0 because that is what the fallback would write
    // into them.
    same = same &&
           ext.QueryBound(m_pDB, "select SmartCodecType, EnabledRegions from VideoEncoderExt where VideoEncoderID=?",
                          {id.c_str()}) == 0 &&
           ext.Rows() > 0 && Dec(ext.Cell(0, 0)) == 0 && Dec(ext.Cell(0, 1)) == 0;
    if (same) {
        SendLogF(LOG_LVL_ERROR, "Encoder %d refuses its factory settings: it stays off", encoder);
        return -1;
    }
    // Nine values and then the id, matching the ten placeholders of the update.
    std::vector<const char*> params;
    for (const std::string& v : values) params.push_back(v.c_str());
    params.push_back(id.c_str());
    ExecBound("update VideoEncoder set Enable=?, Codec=?, Resolution=?, FrameRate=?, GOPSize=?, QualityType=?, "
              "Quality=?, BitRate=?, ProfileIDC=? where VideoEncoderID=?",
              params);
    ExecBound("update VideoEncoderExt set SmartCodecType=0, EnabledRegions=0 where VideoEncoderID=?", {id.c_str()});
    SendLogF(LOG_LVL_ERROR, "Encoder %d refused its settings: factory settings written, starting again", encoder);
    // Comes after both updates, so that the next start finds the factory settings.
    CCompressor::EndService(1);
    return -1;
}

// One failing encoder is logged and does not keep the others from being created, so the result is
// 0 in any case.
int CCVThr::CreateProfileCodecs(const std::set<int>& profiles)
{
    for (int id : profiles) {
        if (CreateCodec(id, 0) != 0) {
            SendLogF(LOG_LVL_WARNING, "Fail to create encoder %d\n", id);
            SendLogF(LOG_LVL_ERROR, "Fail to create encoder %d\n", id);
        }
    }
    return 0;
}

// The lock is held over the whole set, so no overlay call sees it half deleted.
int CCVThr::DelProfileCodecs(const std::set<int>& profiles)
{
    std::lock_guard<std::mutex> lock(m_overlayMutex);
    for (int id : profiles) m_codecMgr.DelCodec(id);
    return 0;
}

// Draws the overlay again after encoder e was rebuilt. Unlike ApplyTextOverlay it compares nothing
// with the applied state, which describes what was sent before the rebuild. The clock is left to
// ShowDateTime, which sends it anew with each tick.
void CCVThr::ReapplyOverlay(int e)
{
    std::lock_guard<std::mutex> lock(m_overlayMutex);
    const CQuendaTextOverlayConfig& o = m_textOverlayConfig;
    // In text mode the title and the strings are not shown, so the user text alone is sent, and
    // nothing if it is empty.
    if (o.m_nTextMode != 0) {
        if (!o.m_strUserText.empty()) {
            m_codecMgr.SetTextFontColor(o.m_nUserTextFontColor, e);
            m_codecMgr.SetTextFontSize(o.m_nUserTextFontSize, e);
            m_codecMgr.SetText(o.m_strUserText.c_str(), e);
        }
        return;
    }
    m_codecMgr.SetTextFontColor(o.m_nUserTextFontColor, e);
    m_codecMgr.SetTextFontSize(o.m_nUserTextFontSize, e);
    int c = AlignedTitleColumn(o.m_nUserTextFontSize);
    const char* title = o.m_strUserTitle.c_str();
    switch (o.m_nEnableUserTitle) {
    case 1:
        if (*title) m_codecMgr.SetUserTitle(title, -1);
        break;
    case 2:
        if (*title) m_codecMgr.SetString(1, 0, -1, title, -1);
        break;
    case 5: m_codecMgr.SetString(1, -1, c, (o.m_strUserTitle + " ").c_str(), -1); break;
    case 6: m_codecMgr.SetString(1, 1, c, title, -1); break;
    default: break;
    }
    if (o.m_nEnableUserString1 && !o.m_strUserString1.empty())
        m_codecMgr.SetString(2, o.m_aUserStringPos1[0], o.m_aUserStringPos1[1], o.m_strUserString1.c_str(), e);
    if (o.m_nEnableUserString2 && !o.m_strUserString2.empty())
        m_codecMgr.SetString(3, o.m_aUserStringPos2[0], o.m_aUserStringPos2[1], o.m_strUserString2.c_str(), e);
}

// Reads the settings of encoder e again and takes the mildest step that brings them into force:
// nothing, a change in the running codec, or a new codec. If the read fails, the encoder goes on
// with what it has.
int CCVThr::VidConfigUpdate(int e)
{
    CVidEncode* codec = m_codecMgr.GetCodec(e);
    if (e != SNAPSHOT_ENCODER && !IsActiveProfile(e)) return -1;
    if (e < 0 || e >= (int)m_vVidEncConfig.size()) return -1;
    VidEncConfig cfg;
    VidEncExtConfig ext;
    memset(&cfg, 0, sizeof(cfg));
    memset(&ext, 0, sizeof(ext));
    if (DBVidConfigRead(e, &cfg, &ext, &m_vVidEncConfig[e]) != 0) return VidConfigUnread(e);
    VidEncConfig& old = m_vVidEncConfig[e];
    VidEncExtConfig& oldExt = m_vVidEncExtConfig[e];
    // Just the quality is taken over. EncodeJPEGSnapshot reads it from this copy for each picture,
    // so the next snapshot uses it without a new codec.
    if (e == SNAPSHOT_ENCODER) {
        old.Quality = cfg.Quality;
        return 0;
    }
    const bool cbr = m_pSpec[10] != 0;
    // Changes of these fields need a new codec. CBRPriority counts only where the specification
    // offers it.
    bool recreate = old.Enable != cfg.Enable || old.ResWord != cfg.ResWord || old.Codec != cfg.Codec ||
                    old.QualityType != cfg.QualityType || old.HighProfile != cfg.HighProfile ||
                    (cbr && oldExt.CBRPriority != ext.CBRPriority) || old.FrameRate != cfg.FrameRate;
    bool regionsOnly = false, dynamic = false;
    if (!recreate) {
        // The 48 bytes are the twelve int32 fields from SmartCodecType on, as DBVidConfigRead
        // fills them. They too need a new codec, but are marked apart so that the analytics
        // process is not told.
        if (memcmp(&oldExt.SmartCodecType, &ext.SmartCodecType, 48) != 0) {
            recreate = regionsOnly = true;
        } else if (old.GOPSize != cfg.GOPSize || (cfg.QualityType == 0 && old.BitRate != cfg.BitRate) ||
                   (cfg.QualityType == 1 && old.Quality != cfg.Quality)) {
            dynamic = true;
        } else if (cfg.Codec == 1 && oldExt.EnableMCF != ext.EnableMCF) {
            dynamic = true;
        } else {
            return 0;
        }
    }
    char text[MSGSTR_TEXT_SIZE] = "";
    if (dynamic) {
        // Formatted before the copy is overwritten, since the line shows old and new values.
        snprintf(text, sizeof(text),
                 "Configuration Update (Video%d), Apply dynamic config change, GOP: %d->%d, CBR bitrate: %d->%d, VBR "
                 "Quality Level: %d->%d\n",
                 e, old.GOPSize, cfg.GOPSize, old.BitRate, cfg.BitRate, old.Quality, cfg.Quality);
        // The copies are updated first because ApplyDynParams is passed no settings. Without a
        // codec, the new values wait in the copies until one is created.
        old = cfg;
        oldExt = ext;
        SendLog(LOG_LVL_INFO, text);
        return codec ? codec->ApplyDynParams(1) : 0;
    }
    if (!regionsOnly) {
        if (cbr)
            snprintf(text, sizeof(text),
                     "Configuration Update (Video%d), Enable %d->%d, Resolution; %d->%d, Codec: %d->%d, RateCtrl: "
                     "%d->%d, H264Profile: %d->%d, CBRPriority: %d->%d, Framerate: %d->%d",
                     e, old.Enable, cfg.Enable, (int)old.ResWord, (int)cfg.ResWord, old.Codec, cfg.Codec,
                     old.QualityType, cfg.QualityType, old.HighProfile, cfg.HighProfile, oldExt.CBRPriority,
                     ext.CBRPriority, old.FrameRate, cfg.FrameRate);
        else
            snprintf(text, sizeof(text),
                     "Configuration Update (Video%d), Enable %d->%d, Resolution; %d->%d, Codec: %d->%d, RateCtrl: "
                     "%d->%d, H264Profile: %d->%d, Framerate: %d->%d",
                     e, old.Enable, cfg.Enable, (int)old.ResWord, (int)cfg.ResWord, old.Codec, cfg.Codec,
                     old.QualityType, cfg.QualityType, old.HighProfile, cfg.HighProfile, old.FrameRate,
                     cfg.FrameRate);
        SendCommand(EP_ANALYTICS, CMD_ApplyMotion);
    }
    // CreateCodec builds from these copies, so they must hold the new settings before it is
    // called.
    old = cfg;
    oldExt = ext;
    SendLog(LOG_LVL_INFO, text);
    // The stop of the stream is requested before CreateCodec deletes the codec that feeds it.
    RequestStopStreaming(e);
    if (CreateCodec(e, 0) != 0) return -1;
    if (e == 0 && GetPivot()) SendCommand(EP_PTZ, CMD_OrientationChanged);
    // A turned picture shows neither user strings nor user text, so there is no overlay to draw
    // again.
    if (GetPivot()) return 0;
    ReapplyOverlay(e);
    return 0;
}

// Tells a locked database, which is worth another attempt, from a lasting failure. The first
// returns READ_BUSY without a log line; the second is logged through the pacer and returns -1.
int CCVThr::VidConfigUnread(int encoder)
{
    if (CSqlite3::Busy(m_pDB)) return CBusyReads::READ_BUSY;
    char kind[32];
    snprintf(kind, sizeof(kind), "read VideoEncoder %d", encoder);
    m_logPacer.Log(LOG_LVL_WARNING, kind,
                   "Fail to read the settings of video encoder %d (VideoEncoder, VideoSource, VideoEncoderExt, "
                   "Stream): it keeps the settings it has",
                   encoder);
    return -1;
}

// Works out how many streams the present capture settings allow and at what size and rate, then
// corrects the table and the encoders that exceed this. encoder0 lets the caller supply settings
// for encoder 0; otherwise the stored copy is used, or zeros if there is none.
int CCVThr::RecreateCodecsIfNecessary(VidEncConfig* encoder0)
{
    const VidEncConfig* stored0 = m_vVidEncConfig.empty() ? nullptr : &m_vVidEncConfig[0];
    VidEncConfig zero;
    memset(&zero, 0, sizeof(zero));
    const VidEncConfig& s0 = encoder0 ? *encoder0 : stored0 ? *stored0 : zero;

    MaxProfileCheckArg arg;
    arg.SensorFramerate = m_stCapConfig.SensorFramerate;
    arg.WDR = m_stCapExtConfig.Value[CapExtConfig::WDR];
    arg.Pivot = GetPivot();
    arg.NotStandard3 = m_stCapConfig.VideoStandard != 3 ? 1 : 0;
    arg.Res0 = (int32_t)s0.ResWord;
    arg.FrameRate0 = s0.FrameRate;
    std::vector<std::map<int, int>> maps;
    int n = CMaxProfileCheck::GetMaxProfileCntS(&arg, maps, m_nModelClass, IsTripleStreamMode() != 0);
    // Both are set before the corrections, because VidConfigUpdate at the end asks
    // IsActiveProfile.
    SetProfileCount(n);
    SetVidThreadIDMapping(n);
    // The limits correct the stored settings only when neither they nor the
    // encoder's own copy wait for an owed read: a correction made from a
    // stale copy would overwrite what that read is to bring. The limits are
    // checked again once the owed reads are done (the sensor's and encoder
    // 0's reads check them), and a correction that a busy database holds
    // off once it is free.
    const int owed = PendingReads();
    auto correctable = [&](int encoder) {
        // Encoder 0 and the capture settings decide the limits of all streams, so an owed read of
        // either blocks each correction. With only encoder 2's read owed, encoder 1 can still be
        // corrected.
        if (!(owed & (READ_CAPTURE | READ_VIDEO | READ_VIDEO << encoder))) return true;
        // The reads of the sensor and of encoder 0 check the limits themselves; another encoder's
        // read does not, so a check is owed here.
        if (!(owed & (READ_CAPTURE | READ_VIDEO))) m_busyReads.Owe(READ_LIMITS);
        return false;
    };
    auto heldOff = [&]() {
        if (CSqlite3::Busy(m_pDB)) m_busyReads.OweBusy(READ_LIMITS);
    };

    std::set<int> disable, recreate;
    for (int i = 0; i < n && i <= 3; ++i) {
        VidEncConfig zeroCfg;
        memset(&zeroCfg, 0, sizeof(zeroCfg));
        const VidEncConfig& c = i == 0 ? s0 : i < (int)m_vVidEncConfig.size() ? m_vVidEncConfig[i] : zeroCfg;
        m_aDefaultRes[i] = c.ResWord;
        const std::map<int, int>& map = maps[i];
        // Each map gives the highest frame rate by size. Take entries 100 to 30 and 200 to 15:
        // size 150 is passed since a larger one is allowed, 200 at 30 frames becomes 200 at 15,
        // and 300 at 10 becomes 200 at 10. A map with no usable entry disables the stream.
        auto it = map.lower_bound((int)c.ResWord);
        int newRes, newRate;
        if (it != map.end() && it->first > (int)c.ResWord) {
            continue;
        } else if (it != map.end()) {
            if (c.FrameRate <= it->second) continue;
            newRes = it->first;
            newRate = it->second;
        } else if (!map.empty() && map.rbegin()->first > 0 && map.rbegin()->second > 0) {
            newRes = map.rbegin()->first;
            newRate = map.rbegin()->second < c.FrameRate ? map.rbegin()->second : c.FrameRate;
        } else {
            disable.insert(i);
            continue;
        }
        if (!correctable(i)) continue;
        // The table stores the resolution code and not the mapped word, so the size is mapped back
        // first.
        std::string res = Num(ReverseMapResValue((uint32_t)newRes)), rate = Num(newRate), id = Num(i);
        if (!m_pDB || ExecBound("update VideoEncoder set Resolution=?, FrameRate=? where VideoEncoderID=?",
                                {res.c_str(), rate.c_str(), id.c_str()}) != 0) {
            // A failed write ends the pass over the streams. If the database was busy, the whole
            // check is owed and will reach the remaining ones.
            heldOff();
            break;
        }
        (c.Enable ? recreate : disable).insert(i);
    }
    // Streams beyond the allowed count are switched off: with n = 2 these are 2 and 3.
    for (int id = n; id <= 3; ++id) disable.insert(id);

    // A stream the limits no longer carry loses its encoder too: it would
    // otherwise run on outside the active profiles.
    std::string list;
    for (int id : disable) {
        if (m_codecMgr.GetCodec(id)) {
            // A running encoder within the allowed count is left alone and its row is not switched
            // off.
            if (id < n) continue;
            {
                std::lock_guard<std::mutex> lock(m_overlayMutex);
                m_codecMgr.DelCodec(id);
            }
            RequestStopStreaming(id);
            // The copy is switched off as well, even where the table has to wait, so that it
            // agrees with the deleted codec.
            if (id < (int)m_vVidEncConfig.size()) m_vVidEncConfig[id].Enable = 0;
        }
        if (correctable(id)) list += (list.empty() ? "" : ",") + Num(id);
        recreate.insert(id);
    }
    if (!list.empty()) {
        CSqlite3Wrap q;
        // A placeholder holds one value and cannot stand for a list, so the ids are put into the
        // text. They are integers formatted here, for example "2,3".
        q.SetSQL("update VideoEncoder set Enable=0 where VideoEncoderID in (%s)", list.c_str());
        if (q.Sqlite3_exec(m_pDB) != 0) heldOff();
    }
    // VidConfigUpdate reads the rows again, so it must run after the updates above.
    for (int id : recreate) VidConfigUpdate(id);
    return 0;
}

// Reads the capture and image settings into cap and ext and brings them into agreement with each
// other. It also changes state outside the two records: the capture mode in m_stCapConfig,
// m_nModelClass, and in some cases the PIVOT and VideoStandard settings in the database.
int CCVThr::DBCapConfigRead(CapConfig* cap, CapExtConfig* ext)
{
    CQuendaISPCtrlCmdMgr* isp = CQuendaISPCtrlCmdMgr::InitInstance();
    if (!isp || !m_pDB) return -1;
    // The order is that of the indices in CapExtConfig::Value and of kKind below; a key moved here
    // must be moved in both. The last one, PRESET, has no index there and is copied as text.
    static const char* const kKeys[] = {
        "IRIS",  "BLC",       "DYNAMICRANGE",    "AGC",      "EXPOSURECONTROL", "MINSHUTTER",
        "MAXSHUTTER", "FLICKERLESS", "WHITEBALANCE", "ATWINOUTSET", "WBMANUAL_RED", "WBMANUAL_BLUE",
        "THREEDDNR", "SHARPNESS", "COLORSATURATION", "CONTRAST", "BRIGHTNESS", "WDR",
        "EIS",   "MIRROR",    "VFLIP",           "PIVOT",    "PRESET"};
    // How each image value is stored: label index, decimal or switch.
    enum { LABEL, DECIMAL, SWITCH };
    static const int kKind[CapExtConfig::FIELDS] = {LABEL, LABEL,   LABEL,   LABEL,   DECIMAL, LABEL,
                                                    LABEL, LABEL,   LABEL,   LABEL,   DECIMAL, DECIMAL,
                                                    LABEL, DECIMAL, DECIMAL, DECIMAL, DECIMAL, SWITCH,
                                                    SWITCH, SWITCH, SWITCH,  SWITCH};
    std::vector<std::string> values;
    CKeyValueQuery kv;
    // A result that is not complete is refused before cap or ext is touched, since the values are
    // matched to the keys by position.
    if (kv.GetStrValues(m_pDB, "QuendaWebOSD", kKeys, 23, values) != 0 || values.size() != 23) return -1;
    CSqlite3Wrap q;
    q.SetSQL("select s.Brightness, s.Contrast, s.VideoStandard, s.CapTureMode, s.SensorFramerate, s.Hue, "
             "sys.ModelName from VideoSource s, System sys");
    if (q.GetTable(m_pDB) != 0 || q.Rows() < 1) return -1;
    cap->Brightness = Dec(q.Cell(0, 0));
    cap->Contrast = Dec(q.Cell(0, 1));
    cap->VideoStandard = Dec(q.Cell(0, 2));
    if (cap->VideoStandard == 2) cap->VideoStandard = 0;
    cap->CapTureMode = Dec(q.Cell(0, 3));
    int sensor = Dec(q.Cell(0, 4));
    // Without the specification's entry 3 the stored rate is ignored and 60 used; with it, a
    // stored rate below 1 also becomes 60.
    cap->SensorFramerate = m_pSpec[3] ? (sensor < 1 ? 60 : sensor) : 60;
    cap->Hue = Dec(q.Cell(0, 5));

    for (int f = 0; f < CapExtConfig::FIELDS; ++f) {
        const char* text = values[f].c_str();
        if (kKind[f] == LABEL)
            isp->GetVal(kKeys[f], text, &ext->Value[f]);
        else if (kKind[f] == DECIMAL)
            ext->Value[f] = (int32_t)strtol(text, nullptr, 10);
        else
            ext->Value[f] = strcmp(text, "ON") == 0 ? 1 : 0;
    }
    snprintf(ext->Preset, sizeof(ext->Preset), "%s", values[22].c_str());

    // From 50 frames a second on, the picture cannot be turned: at 60 with PIVOT on, the switch is
    // set to OFF in table and record. Below that, PIVOT stays on. Both cases force video standard
    // 3, with which ApplyTVOut turns the TV output off.
    if (cap->SensorFramerate >= 50) {
        if (ext->Value[CapExtConfig::PIVOT]) {
            // A query object of its own, because q still holds the model name that is read further
            // down.
            CSqlite3Wrap u;
            u.Sqlite3_exec(m_pDB, "update QuendaWebOSD set value='OFF' where key='PIVOT'");
            ext->Value[CapExtConfig::PIVOT] = 0;
        }
        cap->VideoStandard = 3;
    } else if (ext->Value[CapExtConfig::PIVOT]) {
        cap->VideoStandard = 3;
    }
    if (cap->VideoStandard == 3) ExecBound("update VideoSource set VideoStandard=?", {"3"});

    const char* model = q.Cell(0, 6) ? q.Cell(0, 6) : "";
    // The fourth character of a model name starting with QX decides, so "QX13" gives '3'. For
    // other names the digit comes from the specification: 4 there gives '4'.
    char digit = strncmp(model, "QX", 2) == 0 && strlen(model) >= 4 ? model[3] : (char)('0' + (m_pSpec[14] & 0xFF));
    // The capture-mode rule goes to the stored and the fresh record alike,
    // so that comparing them sees no change it made itself.
    for (CapConfig* c : {cap, &m_stCapConfig}) {
        // Digits 3 and 5 fill in a capture mode that is unset, that is -1, while digit 4 overrides
        // any stored mode.
        if (digit == '3') {
            if (c->CapTureMode == -1) c->CapTureMode = 1;
        } else if (digit == '4') {
            c->CapTureMode = 2;
        } else if (digit == '5') {
            if (c->CapTureMode == -1) c->CapTureMode = 2;
        }
    }
    // Another digit leaves the model class as it was. The class is an input of the profile limits
    // in RecreateCodecsIfNecessary.
    if (digit == '3') m_nModelClass = 0;
    if (digit == '4') m_nModelClass = 1;
    if (digit == '5') m_nModelClass = 2;
    return 0;
}

// Switches the TV output to match the video standard in force. Standards 0 and 1 are passed on
// swapped, as 1 and 0; 3 turns the output off, and any other value is passed as 0. Without a
// compressor object there is nothing to switch and the result is still 0.
int CCVThr::ApplyTVOut()
{
    CCompressor* main = CCompressor::sm_cpfSelf;
    if (!main) return 0;
    int standard = m_stCapConfig.VideoStandard;
    if (standard == 3)
        main->TurnOffTVOut();
    else
        main->TurnOnTVOut(standard == 0 || standard == 1 ? 1 - standard : 0);
    return 0;
}

