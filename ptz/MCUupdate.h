#ifndef MCUUPDATE_H
#define MCUUPDATE_H

#include "Uart.h"

// The camera module's boot loader as its client sees it: the enter frame,
// then per 1024-byte page a page selection, four 256-byte data blocks and a
// write, and a finish frame; every frame ends with its additive checksum and
// every answer is six bytes with the status in byte 4. It borrows the
// descriptor of the module's open port. Used by the main thread before any
// other thread starts.
class CMCUupdate : public CUart {
public:
    enum {
        IMAGE_SIZE = 65536,
        PAGE_SIZE = 1024,
        BLOCK_SIZE = 256,
        BLOCKS_PER_PAGE = 4,
        FIRST_PAGE = 4,
        LAST_PAGE = 63,
        MAX_PAGE_ATTEMPTS = 3,
    };
    enum EState { ST_FINISH = 0, ST_SELECT = 1, ST_BLOCKS = 2, ST_WRITE = 3, ST_PAGE_DONE = 4 };

    CMCUupdate();
    ~CMCUupdate() override;

    int SendEnterBoot();
    int SendSelectPage(int page, int addressByte);
    // Block of the page: pages 4 to 7 come from the first 4 KB of the
    // image, later pages from the image offset equal to their address.
    int SendDataBlock(int page, int block);
    int SendWritePage(int page);
    int SendFinish();
    // The status byte of the next answer, or -1 when it is incomplete or its checksum is wrong.
    int ReadBootReply();
    // Reads bytes until none is pending (at most 65535).
    void Drain();
    // Waits for the module's answer to the enter frame: 1 when it is in its boot loader.
    int AwaitBoot();
    // Writes pages from the first one up to the last, then finishes: 0, or
    // -1 with the page attempts, the state and the page where it failed.
    int WriteImage(int firstPage, int firstAddressByte, int failure[3]);

    unsigned char* Image() { return m_abImage; }
    void Reset();

private:
    int SendFrame(const unsigned char* frame, int len);

    int m_nBlocks;              // data blocks sent so far
    unsigned char m_bBootReady;
    int m_nPageAttempts;
    int m_nBlock;               // block within the page, 0-3
    int m_nState;
    unsigned char m_abImage[IMAGE_SIZE];
    unsigned char m_abReply[6];
};

#endif
