#include "AVIHeaderRecover.h"

#include "Archiver.h"

void RestoreMissingRecordFile(CArchiver* archiver)
{
    archiver->SetRestoreDone(1);
}
