#ifndef JPEGCONSUMER_H
#define JPEGCONSUMER_H

#include "DatagramPeer.h"
#include "QuendaShared.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CQuendaCustomShm;

// An outside JPEG consumer as a test plays it: a datagram socket bound at
// "/tmp/<id>" under the test's root, which registers with 2021, asks with
// 2020, receives 2023 notices and copies the snapshot out of the codec
// window under the "jpeg" lock, as the recorder does.
// Thread: the test's.
class CJpegConsumer {
public:
    CJpegConsumer(const std::string& rootTmp, const std::string& id);
    ~CJpegConsumer();

    // Message 2021 (flag 0 unregisters) or 2020 (value at +8) to dest.
    int Register(const char* dest, uint16_t flag);
    int Ask(const char* dest, int32_t value);
    // The next 2023 notice within ms; false when none came.
    bool Next(MsgQuendaBuf* notice, int ms, size_t* size = nullptr);
    // The snapshot the description in the "jpeg" segment names, read from
    // the notice's region and offset under the lock; empty when the
    // description holds no picture.
    std::vector<uint8_t> CopySnapshot(const MsgQuendaBuf& notice);

    CDatagramPeer& Peer() { return *m_pPeer; }

private:
    std::string m_strId;
    std::unique_ptr<CDatagramPeer> m_pPeer;
    std::unique_ptr<CQuendaCustomShm> m_pShm;
};

#endif
