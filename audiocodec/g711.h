#ifndef G711_H
#define G711_H

#include <cstdint>

// G.711 A-law and µ-law conversion of 16-bit linear PCM. The tables are
// process-wide: G711_Init builds them once, before any thread codes.
// law: 0 = A-law, any other value = µ-law.

extern uint8_t g_abtLinearToALaw[16384];
extern uint8_t g_abtLinearToULaw[16384];
extern int16_t g_ashALawToLinear[256];
extern int16_t g_ashULawToLinear[256];
extern bool g_bInitialized;

void G711_Init();
// Returns inBytes >> 1, the number of code bytes written.
int G711_Encode(int law, uint8_t* out, const int16_t* in, int inBytes);
// Returns count * 2, the number of PCM bytes written.
int G711_Decode(int law, int16_t* out, const uint8_t* in, int count);

#endif
