#ifndef CAMERAMODULE_H
#define CAMERAMODULE_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Stand-in for the camera module (zoom block with focus, day/night and
// settings) behind its serial line: request frames E5 01 00 <command bytes>
// <checksum> in, replies out, and the boot loader that takes a new firmware
// image page by page. Bytes in, replies out; no I/O. Owned by whoever holds
// the lock of the line that feeds it (CCameraModulePty).
class CCameraModule {
public:
    struct Reply {
        int delayMs;
        std::vector<uint8_t> bytes;
    };

    // What the next replies to a command do, for tests of the service.
    enum EFault {
        FAULT_DROP,         // no reply at all
        FAULT_BAD_CHECKSUM, // the reply's checksum is wrong
        FAULT_LATE,         // the reply comes after delayMs
        FAULT_BUSY,         // status 0x02 instead of the acknowledgement
        FAULT_OVERLONG,     // a data reply whose length byte does not fit a frame
    };

    enum { IMAGE_SIZE = 65536, PAGE_SIZE = 1024, BLOCK_SIZE = 256, MAX_FRAME = 4 + BLOCK_SIZE + 1 };

    CCameraModule();

    // The next count replies to frames whose command bytes begin with prefix.
    void AddFault(const std::vector<uint8_t>& prefix, EFault fault, int count, int delayMs = 0);
    // The nth data block of the boot loader (from 1) is answered with status.
    void FailBootBlock(int nth, uint8_t status);
    // Bytes from the line; the replies they cause are appended to out.
    void Feed(const uint8_t* bytes, size_t n, std::vector<Reply>& out);
    // A short description of a frame for the console.
    static std::string Describe(const std::vector<uint8_t>& frame);

    // Settings.
    int m_nWarmUpPolls;         // "warming" answers before the final one; -1 for ever
    int m_nWarmUpEnd;           // the final warm-up status: 0 done, 2 error
    uint8_t m_abVersion[4];     // firmware version, one number per byte
    uint8_t m_abFlashVersion[4];// the version after a complete update
    uint8_t m_bFeatures;        // bit 0 DNABF, bit 1 DNAF offset
    int m_fAnswerBoot;          // answers the enter-boot frame

    // What the module saw and holds.
    std::vector<std::vector<uint8_t>> m_vFrames;    // frames with a sound checksum, in order
    int m_nBadFrames;
    std::vector<std::vector<uint8_t>> m_vRelayed;   // bytes relayed to the RS-485 bus
    std::map<uint32_t, int> m_mSettings;            // C5 a b -> value
    int m_nZoom;
    int m_nFocus;
    int m_nWarmUpQueries;
    int m_fBootMode;
    int m_fUpdated;                                 // the boot loader finished an update
    std::vector<int> m_vPagesWritten;
    std::vector<uint8_t> m_vFlash;

private:
    struct Fault {
        std::vector<uint8_t> prefix;
        EFault fault;
        int count;
        int delayMs;
    };

    void HandleCommand(const std::vector<uint8_t>& frame, std::vector<Reply>& out);
    void HandleBoot(const std::vector<uint8_t>& frame, std::vector<Reply>& out);
    void ApplyCommand(const std::vector<uint8_t>& frame);
    // Sends the reply through the first fault that matches the frame.
    void Answer(const std::vector<uint8_t>& frame, std::vector<uint8_t> reply, std::vector<Reply>& out);
    static std::vector<uint8_t> DataReply(uint8_t code, const std::vector<uint8_t>& data);

    std::vector<uint8_t> m_vInput;
    std::vector<Fault> m_vFaults;
    std::map<int, uint8_t> m_mBootBlockFaults;
    int m_nBootBlocks;
    int m_nPage;
    int m_nBlock;
    std::vector<uint8_t> m_vPage;
};

#endif
