// The analytics core's boot and shutdown, the engines' opening, and the
// tamper, face and stabilisation engines.
#include "VCAThr.h"
#include "ProcessSpec.h"
#include "SysPath.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const char kFirmware[] = "/mnt/ubifs_fw/vanafw/vanafw.bin";
const char kModel1280[] = "/mnt/ubifs_fw/vanafw/vabi_1280x1024.dat";
const char kModel1920[] = "/mnt/ubifs_fw/vanafw/vabi_1920x1080.dat";
// Both images start with a 128-byte header. BootVana takes the lengths of the data behind it from
// these offsets; the model file uses only the first.
enum { IMAGE_HEADER = 128, FIRST_LENGTH_AT = 84, SECOND_LENGTH_AT = 92 };

// Puts the value together byte by byte, lowest byte first, so neither the buffer's alignment nor
// the host's byte order matters: bytes 00 01 00 00 give 256.
uint32_t U32At(const uint8_t* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void* Address(uint32_t a)
{
    return (void*)(uintptr_t)a;
}

// Reads len bytes at destination; false on a short read.
bool ReadInto(FILE* f, uint32_t destination, uint32_t len)
{
    return len == 0 || fread(Address(destination), 1, len, f) == len;
}

} // namespace

// Copies the firmware's two parts and the model to the addresses the core reports, completes the
// transfer, boots, and only then opens the analytics library. Returns -1 at the first step that
// fails. m_fCoreUp is not set here, and ShutdownVana does nothing until it is.
int CVCAThr::BootVana()
{
    FILE* fw = fopen(CSysPath(kFirmware), "rbe");
    if (!fw) return -1;
    FILE* model = nullptr;
    bool retried = false;
    auto giveUp = [&]() {
        if (retried) ne3_cl_cpu3_xfer_cancel();
        if (model) fclose(model);
        fclose(fw);
        return -1;
    };

    tagNE3_CL_CPU3_MEMORY_INFO info;
    memset(&info, 0, sizeof(info));
    if (ne3_cl_cpu3_get_memory_info(&info) < 0) {
        // Only the "running" error earns a second try; any other error ends the boot at once.
        if ((unsigned)errno != NE3_CL_CPU3_ERR_RUNNING) {
            ne3_cl_cpu3_xfer_cancel();
            fclose(fw);
            return -1;
        }
        // A core left running by an earlier process: shut it down and start over once.
        ne3_cl_cpu3_shutdown();
        ne3_cl_cpu3_xfer_cancel();
        memset(&info, 0, sizeof(info));
        if (ne3_cl_cpu3_get_memory_info(&info) < 0) {
            fclose(fw);
            return -1;
        }
        retried = true;
    }

    uint8_t header[IMAGE_HEADER];
    memset(header, 0, sizeof(header));
    if (fread(header, 1, sizeof(header), fw) != sizeof(header)) return giveUp();
    uint32_t first = U32At(header + FIRST_LENGTH_AT), second = U32At(header + SECOND_LENGTH_AT);
    // The lengths come from the file, so both are held against the core's capacities before a byte
    // is written to its memory.
    if (first > info.firstCapacity || second > info.secondCapacity) return giveUp();
    if (info.firstImage && !ReadInto(fw, info.firstImage, first)) return giveUp();
    if (info.secondImage) {
        // The seek is absolute because the first part is not read when the core names no address
        // for it; the file would then still stand at 128. With first = 1000 the second part begins
        // at 1128.
        if (fseek(fw, IMAGE_HEADER + (long)first, SEEK_SET) != 0 || !ReadInto(fw, info.secondImage, second))
            return giveUp();
    }

    // A low byte of 3 in spec entry 14 takes the 1280x1024 model, any other value the 1920x1080
    // one.
    model = fopen(CSysPath((CProcessSpec::sm_spec[14] & 0xFF) == 3 ? kModel1280 : kModel1920), "rbe");
    if (!model) return giveUp();
    memset(header, 0, sizeof(header));
    if (fread(header, 1, sizeof(header), model) != sizeof(header)) return giveUp();
    uint32_t length = U32At(header + FIRST_LENGTH_AT);
    if (length > info.modelCapacity) return giveUp();
    if (info.model && !ReadInto(model, info.model, length)) return giveUp();
    fclose(model);
    fclose(fw);

    // The short circuit keeps the boot from being tried on an incomplete transfer. Both files are
    // closed by now, so giveUp must not be used from here on.
    if (ne3_cl_cpu3_xfer_complete() < 0 || ne3_cl_cpu3_boot() < 0) {
        ne3_cl_cpu3_xfer_cancel();
        return -1;
    }

    uint32_t area = 0, size = 0;
    tagNE3_VAL_CTRL ctrl;
    memset(&ctrl, 0, sizeof(ctrl));
    if (ne3_val_init() < 0 || ne3_val_open() < 0 || ne3_val_get_area_data_mem(&area, &size) < 0 ||
        ne3_val_get_ctrl(&ctrl) < 0)
        return -1;
    // The area data goes into the buffer the block names, no further than
    // the size the library gives for that buffer.
    if (ctrl.word[3] && area) memcpy(Address(ctrl.word[3]), Address(area), size < ctrl.word[2] ? size : ctrl.word[2]);
    // Words 2 and 3 were the size and address for the copy above, so they may be cleared only
    // after it. The block is then written and read back.
    ctrl.word[2] = 0;
    ctrl.word[3] = 0;
    if (ne3_val_set_ctrl(&ctrl) < 0 || ne3_val_get_ctrl(&ctrl) < 0) return -1;
    return 0;
}

// The engines are independent: one that fails leaves its flag at 0 and the others still open, and
// the result is 0 regardless. The flags then gate the Apply and Read methods and the shutdown.
int CVCAThr::OpenEngines()
{
    tagNE3_VAL_OD_OPEN_PARAM od;
    memset(&od, 0, sizeof(od));
    od.mode = 1;
    if (ne3_val_od_open(&od) < 0)
        SendLog(LOG_LVL_WARNING, "Failed to Open VA for OD");
    else if (ne3_val_od_start() < 0)
        SendLog(LOG_LVL_WARNING, "Failed to start VA for OD");
    else
        m_fOD = 1;

    tagNE3_VAL_OPEN_PARAM param;
    memset(&param, 0, sizeof(param));
    param.mode = 1;
    if (ne3_val_ta_open(&param) < 0)
        SendLog(LOG_LVL_WARNING, "Failed to Open VA for TA");
    else if (ne3_val_ta_start() < 0)
        SendLog(LOG_LVL_WARNING, "Failed to start VA for TA");
    else
        m_fTA = 1;

    if (ne3_val_fd_open(&param) < 0)
        SendLog(LOG_LVL_WARNING, "Failed to Open VA for FD");
    else if (ne3_val_fd_start() < 0)
        SendLog(LOG_LVL_WARNING, "Failed to start VA for FD");
    else
        m_fFD = 1;

    // Stabilisation is only opened here; ApplyDIS starts it when the setting asks for it.
    if (ne3_val_dis_open() >= 0) m_fDIS = 1;
    return 0;
}

int CVCAThr::ShutdownVana()
{
    // Once, in the main flow: after the thread's end, from the destructor.
    if (!m_fCoreUp) return 0;
    // Cleared first, so a second call returns at the test above.
    m_fCoreUp = 0;
    if (m_fOD) {
        ne3_val_od_stop();
        ne3_val_od_close();
        m_fOD = 0;
    }
    if (m_fTA) {
        ne3_val_ta_stop();
        ne3_val_ta_close();
        m_fTA = 0;
    }
    if (m_fFD) {
        ne3_val_fd_stop();
        ne3_val_fd_close();
        m_fFD = 0;
    }
    if (m_fDIS) {
        ne3_val_dis_stop();
        ne3_val_dis_close();
        m_fDIS = 0;
    }
    // The reverse of BootVana's order: the library is closed once its engines are, and the core it
    // runs on goes last.
    ne3_val_close();
    ne3_val_exit();
    ne3_cl_cpu3_shutdown();
    ne3_cl_cpu3_xfer_cancel();
    return 0;
}

// ---- tamper and faces ----

int CVCAThr::SwitchOff(int bit, int applied)
{
    // The status block hears of it only if the bit was really set, whereas the wider announcement
    // below depends on the engine having been applied.
    if (ChangeStatus(0, 1u << bit)) PublishVCAStatus(GetVCAStatus());
    // Switching detection off is no finding: the status is told, no event raised.
    if (applied) AnnounceStatus();
    return 0;
}

void CVCAThr::Report(bool found, int bit, int event, int enabled, int (*release)())
{
    bool changed = found ? ChangeStatus(1u << bit, 0) : ChangeStatus(0, 1u << bit);
    release();
    // A finding raises its event at every poll that sees it; the status is announced only when the
    // bit flips. An absent setting (-1) counts as enabled in that test.
    if (found) SendVAEvent(event);
    if (changed && enabled) AnnounceStatus();
}

int CVCAThr::ApplyTA()
{
    if (!m_fTA) return -1;
    // Remembered before the flag is cleared: SwitchOff needs the earlier state, and a failure
    // further down must leave the engine marked as not applied, so that ReadTA discards its
    // results.
    int applied = m_fTAApplied;
    m_fTAApplied = 0;
    // Only an explicit 0 switches the engine off; an absent setting (-1) goes on to set it up.
    if (m_stConfig.TAEnable == 0) return SwitchOff(STATUS_TAMPER, applied);
    tagNE3_VAL_TA_CTRL ctrl;
    memset(&ctrl, 0, sizeof(ctrl));
    if (ne3_val_ta_get_ctrl(&ctrl) < 0) return -1;
    ctrl.enable = 1;
    ctrl.period = 300;
    if (ne3_val_ta_set_ctrl(&ctrl) < 0) return -1;
    m_fTAApplied = 1;
    return 0;
}

int CVCAThr::ReadTA()
{
    if (!m_fTA) return -1;
    uint32_t waiting = 0;
    // Drops the backlog so that the newest result is judged: with 4 waiting, 3 are released.
    // Starting at 1 makes 0 or 1 waiting release nothing.
    if (ne3_val_ta_get_data_status(&waiting) == 0)
        for (uint32_t i = 1; i < waiting; ++i) ne3_val_ta_release_data();
    tagNE3_VAL_TA_RESULT r;
    memset(&r, 0, sizeof(r));
    int rc = -1;
    if (ne3_val_ta_get_data(1, &r) >= 0) {
        rc = 0;
        // Results of an engine that is not applied are released without touching the status. On
        // the other path Report does the release, so a fetched result is released once either way.
        if (!m_fTAApplied) {
            ne3_val_ta_release_data();
        } else {
            Report(r.covered != 0 || r.moved != 0, STATUS_TAMPER, 16, m_stConfig.TAEnable, ne3_val_ta_release_data);
        }
    }
    // The poll queues its own successor, even after a failed read; only the return for a missing
    // engine ends the chain.
    m_delayQueue.AddTask(ReadTAS, this, 0, TA_POLL_US);
    return rc;
}

int CVCAThr::ApplyFD()
{
    if (!m_fFD) return -1;
    int applied = m_fFDApplied;
    m_fFDApplied = 0;
    if (m_stConfig.FDEnable == 0) return SwitchOff(STATUS_FACE, applied);
    tagNE3_VAL_FD_CTRL ctrl;
    memset(&ctrl, 0, sizeof(ctrl));
    if (ne3_val_fd_get_ctrl(&ctrl) < 0) return -1;
    uint16_t count = 0;
    uint32_t area = 0;
    // The engine must report one or two areas, otherwise the set-up stops with the applied flag
    // still 0.
    if (ne3_val_fd_get_area_data_mem(&count, &area) < 0 || count < 1 || count > 2) return -1;
    ctrl.flip = m_stConfig.VFlip ? 1 : 0;
    ctrl.b5 = 0;
    ctrl.b6 = 1;
    ctrl.b7 = 0;
    ctrl.b8 = 32;
    ctrl.sensitivity = (uint8_t)m_stConfig.FDSensitivity;
    ctrl.b11 = 2;
    ctrl.w16 = 0;
    ctrl.w20 = 1;
    ctrl.w24 = 0;
    if (ne3_val_fd_set_ctrl(&ctrl) < 0) return -1;
    m_fFDApplied = 1;
    return 0;
}

int CVCAThr::ReadFD()
{
    if (!m_fFD) return -1;
    uint32_t waiting = 0;
    tagNE3_VAL_FD_RESULT r;
    if (ne3_val_fd_get_data_status(&waiting) == 0)
        for (uint32_t i = 1; i < waiting; ++i)
            if (ne3_val_fd_get_data(1, &r) < 0 || ne3_val_fd_release_data() < 0) break;
    // The backlog loop read into the same variable, so its leftovers are wiped before the result
    // that counts.
    memset(&r, 0, sizeof(r));
    int rc = -1;
    if (ne3_val_fd_get_data(1, &r) >= 0) {
        rc = 0;
        if (!m_fFDApplied) {
            ne3_val_fd_release_data();
        } else {
            Report(r.faces != 0, STATUS_FACE, 18, m_stConfig.FDEnable, ne3_val_fd_release_data);
        }
    }
    m_delayQueue.AddTask(ReadFDS, this, 0, FD_POLL_US);
    return rc;
}

// ---- stabilisation ----

int CVCAThr::ApplyDIS()
{
    if (!m_fDIS) return -1;
    // Acts only where the setting and the running state differ. The running flag changes after the
    // engine call has succeeded, so a failed start or stop is tried again at the next call.
    if (m_stConfig.EIS && !m_fDISRunning) {
        if (ne3_val_dis_start() < 0) return -1;
        m_fDISRunning = 1;
    } else if (!m_stConfig.EIS && m_fDISRunning) {
        if (ne3_val_dis_stop() < 0) return -1;
        m_fDISRunning = 0;
    }
    return 0;
}
