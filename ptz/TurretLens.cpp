/*
 * Handles focus, day/night switching and image orientation by reading stored settings and passing
 * them to the camera module. Most of the work ends in QueueModuleCmd, which only queues text, so
 * nothing here waits for a reply. Stored and newly received settings both go through
 * FilterDNABFMode, which replaces a DNABFMODE level with two other commands. LensReinitS and
 * OnePushAFS are started by the timer queue, not by a message.
 */
#include "KeyValueQuery.h"
#include "Sqlite3Wrap.h"
#include "SysPath.h"
#include "Turret.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Separators of the focus-step table, and the line ends.
const char DNAF_SEPARATORS[] = "\t:;,\r\n";
const int DEFAULT_STEP_AF[3] = {40, 160, 300};

// The line begins with the whole model name: "QDV4300" is not the line of "QDV4300R".
bool IsModelLine(const char* line, const char* model)
{
    size_t n = strlen(model);
    // An empty model name matches no line; without the test on n it would match lines that begin
    // with a separator.
    return n > 0 && strncmp(line, model, n) == 0 && (!line[n] || strchr(DNAF_SEPARATORS, line[n]));
}

} // namespace

// For model "QDV4300R" the line "QDV4300R:40,160,300" gives 40, 160 and 300. Runs of separators
// count as one, so an empty field is skipped, not read as 0. With fewer than three fields the
// result is -1, but levels may already be partly overwritten.
int CTurret::ParseDNAFLine(const char* line, const char* model, int levels[3])
{
    if (!IsModelLine(line, model)) return -1;
    // A copy, because strtok_r writes terminators into the text it splits.
    std::string rest(line + strlen(model));
    char* save = nullptr;
    int found = 0;
    for (char* tok = strtok_r(&rest[0], DNAF_SEPARATORS, &save); tok && found < 3;
         tok = strtok_r(nullptr, DNAF_SEPARATORS, &save))
        levels[found++] = (int)strtol(tok, nullptr, 10);
    return found == 3 ? 0 : -1;
}

int CTurret::ReadDNAFConf(const char* path, const char* model, int levels[3])
{
    FILE* f = fopen(CSysPath(path), "r");
    if (!f) return -1;
    char line[4096];
    int rc = -1;
    while (fgets(line, sizeof(line), f)) {
        if (!IsModelLine(line, model)) continue;
        // The first line of the model decides.
        rc = ParseDNAFLine(line, model, levels);
        break;
    }
    fclose(f);
    return rc;
}

void CTurret::InitDNABF()
{
    CSqlite3Wrap q;
    q.SetSQL("SELECT Value FROM QuendaWebOSD WHERE key = 'DNABFMODE'");
    if (ReadRows(q, "DNABFMODE") != 0) return;
    int levels[3];
    // The defaults replace all three levels, including those that a short line has already filled
    // in.
    if (ReadDNAFConf("/usr/local/orvix/DNAF.conf", m_szModel, levels) != 0)
        memcpy(levels, DEFAULT_STEP_AF, sizeof(levels));
    m_pCamProtocol->SetDNStepAFLevels(levels);
    const char* value = q.Cell(0, 0);
    // "ON" carries no level: FilterDNABFMode wants H, M or L behind the colon and would turn the
    // stored row away. "LOW" passes.
    if (value && strcasecmp(value, "ON") == 0) {
        CSqlite3Wrap update;
        update.Sqlite3_exec(m_pDB, "UPDATE QuendaWebOSD SET Value = 'LOW' WHERE key = 'DNABFMODE'");
    }
}

int CTurret::FilterDNABFMode(const char* text, int len)
{
    if (!m_pCamProtocol || !(m_bFeature & FEAT_DNABF) || strncmp(text, "DNABFMODE:", 10) != 0) return -1;
    // The end of the text is tested first, because strchr also finds the terminator and would
    // accept an empty level.
    if (!text[10] || !strchr("HMLhml", text[10])) return -1;
    std::string bounded(text, strnlen(text, (size_t)len));
    // "DNABFMODE:LOW" is queued as "DNABFMODE:ON" and then "DNSTEPAF:LOW". A result of 0 tells the
    // caller that the text is dealt with; on -1 the caller queues it unchanged.
    std::string level = "DNSTEPAF:" + bounded.substr(bounded.rfind(':') + 1);
    QueueModuleCmd("DNABFMODE:ON", 0);
    QueueModuleCmd(level.c_str(), 0);
    return 0;
}

void CTurret::ReapplyWebOSD()
{
    CSqlite3Wrap q;
    q.SetSQL("SELECT KEY, VALUE FROM QuendaWebOSD WHERE Key = 'DEFOG' OR Category = 'FOCUS' OR "
             "Category = 'DAYNIGHT' OR Category = 'SMARTIR' OR Category = 'EXPOSURE'");
    // Not done with ReadRows, because an empty result is no error here: the loop then simply
    // queues nothing.
    if (q.GetTable(m_pDB) != 0) {
        SendLogF(LOG_LVL_WARNING, "Cannot read QuendaWebOSD (%s): the camera settings are not applied again",
                 q.ErrMsg() ? q.ErrMsg() : "");
        return;
    }
    for (int r = 0; r < q.Rows(); ++r) {
        char text[256];
        const char* key = q.Cell(r, 0);
        const char* value = q.Cell(r, 1);
        snprintf(text, sizeof(text), "%s:%s", key ? key : "", value ? value : "");
        if (FilterDNABFMode(text, (int)strlen(text)) == 0) continue;
        QueueModuleCmd(text, 1);
    }
}

int CTurret::OnLensHold(MsgHeader*)
{
    return QueueModuleCmd("ALGO_HOLD:ON", 0);
}

int CTurret::OnLensReinit(MsgHeader*)
{
    // The image pipeline settles for half a second before the lens
    // algorithm restarts; a timed task waits instead of the message thread.
    m_delayQueue.AddTask(LensReinitS, this, 0, 500000);
    return 0;
}

int CTurret::LensReinitS(void* obj, TaskArg*, const struct timespec*)
{
    CTurret* turret = static_cast<CTurret*>(obj);
    // The order matters: the algorithm restarts, the stored settings are queued behind it, and
    // only then is the hold taken off.
    turret->QueueModuleCmd("ALGO_INIT", 1);
    turret->ReapplyWebOSD();
    turret->QueueModuleCmd("ALGO_HOLD:OFF", 1);
    return 0;
}

int CTurret::ReadOrientation(int* mirror, int* flip, int* pivot)
{
    static const char* const keys[] = {"MIRROR", "VFLIP", "PIVOT"};
    std::vector<std::string> values;
    CKeyValueQuery kv;
    if (kv.GetStrValues(m_pDB, "QuendaWebOSD", keys, 3, values) != 0 || values.size() != 3) {
        SendLogF(LOG_LVL_WARNING, "Cannot read the orientation: it stays as it was");
        return -1;
    }
    bool pivoted = values[2] == "ON";
    // The codec matters only when pivoting is wanted, so otherwise a missing encoder row cannot
    // make the call fail. The outputs are written after this last possible failure.
    if (pivoted) {
        CSqlite3Wrap q;
        q.SetSQL("select codec from videoencoder where VideoEncoderID=0");
        if (ReadRows(q, "the main stream's codec") != 0) return -1;
        // A main stream in codec 0 is not pivoted.
        if (q.Cell(0, 0) && strtol(q.Cell(0, 0), nullptr, 10) == 0) pivoted = false;
    }
    *mirror = values[0] == "ON";
    *flip = values[1] == "ON";
    *pivot = pivoted;
    return 0;
}

int CTurret::OnOrientationChanged(MsgHeader*)
{
    if (!m_pCamProtocol) return -1;
    int mirror = 0, flip = 0, pivot = 0;
    if (ReadOrientation(&mirror, &flip, &pivot) != 0) return -1;
    m_pCamProtocol->SetOrientation(mirror, flip, pivot);
    return 0;
}

int CTurret::OnePushAF()
{
    // The marker's existence alone counts, not its content. It outlives the process, so a
    // restarted service does not focus again.
    FILE* done = fopen(CSysPath("/tmp/AutoFocusDone"), "r");
    if (done) {
        fclose(done);
        return -1;
    }
    if (m_szModel[2] == 'B' || m_szModel[2] == 'b') return -1;
    // Compares the first six characters as text: "140526" goes on, "140527" and later ones stop
    // here. An empty, unknown version sorts lowest and goes on too.
    if (strncmp(m_szMCUVersion, "140527", 6) >= 0) return -1;
    int rc = QueueModuleCmd("ONEPUSHAF:", 0);
    // Written whatever rc is, so the autofocus is tried once and not repeated.
    FILE* marker = fopen(CSysPath("/tmp/AutoFocusDone"), "w");
    if (marker) {
        fputs("1", marker);
        fclose(marker);
    }
    return rc;
}

int CTurret::OnePushAFS(void* obj, TaskArg*, const struct timespec*)
{
    return static_cast<CTurret*>(obj)->OnePushAF();
}
