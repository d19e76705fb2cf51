/*
 * Writes a 64 KB image page by page to a module over the serial port, through the module's boot
 * loader. The caller sends the enter frame, waits with AwaitBoot and fills the buffer behind
 * Image; WriteImage then walks each page through selection, data blocks and write, and goes on
 * only when a reply carries status 0. The ready flag ties the steps together: AwaitBoot sets it,
 * WriteImage refuses to start without it, and Reset clears it, so another run needs a new answer
 * from the boot loader.
 */
#include "MCUupdate.h"
#include "VQIMsg.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

CMCUupdate::CMCUupdate()
{
    Reset();
    memset(m_abImage, 0, sizeof(m_abImage));
}

CMCUupdate::~CMCUupdate()
{
}

// Leaves the image in place; the ready flag is cleared along with the counters.
void CMCUupdate::Reset()
{
    m_nBlocks = 0;
    m_bBootReady = 0;
    m_nPageAttempts = 0;
    m_nBlock = 0;
    m_nState = ST_SELECT;
    memset(m_abReply, 0, sizeof(m_abReply));
}

int CMCUupdate::SendFrame(const unsigned char* frame, int len)
{
    return Write(frame, len, 100);
}

int CMCUupdate::SendEnterBoot()
{
    const unsigned char frame[] = {0xE5, 0x01, 0x00, 0xD9, 0x00, 0x00, 0x00, 0xBF};
    return SendFrame(frame, sizeof(frame));
}

int CMCUupdate::SendSelectPage(int page, int addressByte)
{
    unsigned char frame[11] = {0x01, 0x00, 0x08, 0x05, (unsigned char)page, 0x00, (unsigned char)addressByte,
                               0x00, 0x04, 0x00};
    frame[10] = SumBytes(frame, 10);
    return SendFrame(frame, sizeof(frame));
}

int CMCUupdate::SendDataBlock(int page, int block)
{
    unsigned char frame[4 + BLOCK_SIZE + 1] = {0x01, 0x01, 0x02, 0x06};
    // The file's bytes 0x1000 to 0x1FFF are not sent.
    int offset = (page < 8 ? (page - FIRST_PAGE) : page) * PAGE_SIZE + block * BLOCK_SIZE;
    // Page 4 starts at offset 0, page 8 at 8192. Page 63, block 3 ends at 65536, the end of the
    // image; a page below 4 would lie before its start.
    memcpy(frame + 4, m_abImage + offset, BLOCK_SIZE);
    frame[4 + BLOCK_SIZE] = SumBytes(frame, 4 + BLOCK_SIZE);
    ++m_nBlocks;
    return SendFrame(frame, sizeof(frame));
}

int CMCUupdate::SendWritePage(int page)
{
    unsigned char frame[6] = {0x01, 0x00, 0x03, 0x0B, (unsigned char)page};
    frame[5] = SumBytes(frame, 5);
    return SendFrame(frame, sizeof(frame));
}

int CMCUupdate::SendFinish()
{
    const unsigned char frame[] = {0x01, 0x00, 0x02, 0x08, 0x0B};
    return SendFrame(frame, sizeof(frame));
}

int CMCUupdate::ReadBootReply()
{
    for (int i = 0; i < 6; ++i)
        if (Read(&m_abReply[i], 1, 6) != 1) return -1;
    if (m_abReply[5] != SumBytes(m_abReply, 5)) return -1;
    return m_abReply[4];
}

void CMCUupdate::Drain()
{
    unsigned char b;
    for (int i = 0; i < 65535 && Read(&b, 1, 0) == 1; ++i) {
    }
}

int CMCUupdate::AwaitBoot()
{
    sleep(1);
    for (int pass = 0; pass < 50 && !m_bBootReady; ++pass) {
        for (int probe = 0; probe < 2 && !m_bBootReady; ++probe) {
            unsigned char b[8];
            // Bytes other than 0xE5 are passed over one at a time until an answer seems to start;
            // it is 8 bytes long and ends in 0xBF.
            if (Read(b, 1, 10) != 1 || b[0] != 0xE5) continue;
            if (Read(b + 1, 1, 10) == 1 && Read(b + 2, 5, 10) == 5 && Read(b + 7, 1, 10) == 1 && b[7] == 0xBF)
                m_bBootReady = 1;
        }
    }
    return m_bBootReady;
}

int CMCUupdate::WriteImage(int page, int addressByte, int failure[3])
{
    if (!m_bBootReady) return -1;
    m_nState = ST_SELECT;
    m_nPageAttempts = 0;
    m_nBlock = 0;
    while (m_bBootReady) {
        if (page > LAST_PAGE) {
            m_nState = ST_FINISH;
            SendFinish();
            if (ReadBootReply() == 0) {
                Reset();
                return 0;
            }
            // The counter starts at 0 here, so the finish frame goes out at most four times.
            if (++m_nPageAttempts > MAX_PAGE_ATTEMPTS) break;
            continue;
        }
        // Three full tries per page: the fourth selection raises the counter to 4 and the run ends
        // here, whatever its answer.
        if (m_nPageAttempts > MAX_PAGE_ATTEMPTS) break;
        switch (m_nState) {
        case ST_SELECT:
            ++m_nPageAttempts;
            SendSelectPage(page, addressByte);
            if (ReadBootReply() == 0) m_nState = ST_BLOCKS;
            break;
        case ST_BLOCKS:
            if (m_nBlock == BLOCKS_PER_PAGE) {
                m_nState = ST_WRITE;
                m_nBlock = 0;
                break;
            }
            SendDataBlock(page, m_nBlock);
            if (ReadBootReply() == 0) {
                ++m_nBlock;
            } else {
                // The page starts again with a new selection.
                m_nBlock = 0;
                m_nState = ST_SELECT;
            }
            break;
        case ST_WRITE:
            SendWritePage(page);
            if (ReadBootReply() == 0) {
                m_nState = ST_PAGE_DONE;
            } else {
                m_nBlock = 0;
                m_nState = ST_SELECT;
            }
            break;
        case ST_PAGE_DONE:
            ++page;
            // The address byte counts units of 256 bytes, and a page has four.
            addressByte += 4;
            printf("*");
            // page already counts the one just written: 8 prints 12%, 64 prints 100%.
            if (page % 8 == 0) printf(" / Updating (%d%%)\n", page * 100 / 64);
            fflush(stdout);
            m_nState = ST_SELECT;
            m_nPageAttempts = 0;
            break;
        }
    }
    printf("T");
    fflush(stdout);
    // Taken before Reset, which would overwrite the attempts and the state.
    failure[0] = m_nPageAttempts;
    failure[1] = m_nState;
    failure[2] = page;
    Reset();
    return -1;
}
