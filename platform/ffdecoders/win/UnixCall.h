#ifndef UNIXCALL_H
#define UNIXCALL_H

/* The Windows half of a Wine builtin library: finds its Unix half through
 * ntdll and calls it. Outside Wine there is no Unix half: the calls then
 * fail and the library makes no decoders. */

#include <windows.h>

#include "FfUnixCalls.h"

typedef UINT64 UnixHandle;
typedef LONG(WINAPI* UnixCallFunction)(UnixHandle, unsigned int, void*);
typedef LONG(WINAPI* QueryMemoryFunction)(HANDLE, PVOID, int, PVOID, SIZE_T, SIZE_T*);

/* Wine's MemoryWineUnixFuncs information class. */
#define WINE_UNIX_FUNCS_CLASS 1000

static UnixHandle g_unixHandle;
static UnixCallFunction g_unixCall;

static BOOL FindUnixHalf(HINSTANCE instance)
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    QueryMemoryFunction query = (QueryMemoryFunction)(void*)GetProcAddress(ntdll, "NtQueryVirtualMemory");
    g_unixCall = (UnixCallFunction)(void*)GetProcAddress(ntdll, "__wine_unix_call");
    if (!query || !g_unixCall ||
        query(GetCurrentProcess(), instance, WINE_UNIX_FUNCS_CLASS, &g_unixHandle, sizeof(g_unixHandle), NULL) != 0)
        g_unixCall = NULL;
    return TRUE;
}

static void CallUnix(enum EFfUnixCall call, FfCallParams* params)
{
    if (g_unixCall)
        g_unixCall(g_unixHandle, (unsigned int)call, params);
}

/* The calls both libraries make alike. */
static void* CreateDecoder(void)
{
    FfCallParams p = {0};
    CallUnix(eFfCreate, &p);
    return p.handle;
}

static void DeleteDecoder(void* handle)
{
    FfCallParams p = {0};
    p.handle = handle;
    CallUnix(eFfDelete, &p);
}

static int DecodeFrame(void* handle, PictureDesc* pic, const uint8_t* data, int length)
{
    FfCallParams p = {0};
    p.handle = handle;
    p.pic = pic;
    p.data = data;
    p.length = length;
    p.value = -1;
    CallUnix(eFfDecode, &p);
    return p.value;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
        return FindUnixHalf(instance);
    }
    return TRUE;
}

#endif
