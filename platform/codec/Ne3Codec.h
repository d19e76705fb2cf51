#ifndef NE3CODEC_H
#define NE3CODEC_H

/*
 * The codec library of the camera's system-on-chip as the encoding service
 * calls it: video encoders, audio encoder and decoder, JPEG snapshots, the
 * image signal processor and the post-processor. Every call returns a
 * negative value on failure; a failed open also leaves an error number in
 * errno (EINVAL for settings the codec core does not take).
 *
 * Records are little-endian with the byte layout the codec core reads.
 * Where the camera's records carry 32-bit addresses, this machine carries
 * handles: an instance is named by a number, and a JPEG snapshot by its
 * absolute offset in the codec window ("/dev/arm9_map_public"). Buffers the
 * caller fills in place (decoder input, mask memory) are plain pointers.
 *
 * Library memory that a record names by a u32 (overlay plane and colour
 * memory, analytics buffers, firmware destinations) is mapped below 4 GB
 * (mmap with MAP_32BIT): the u32 is then the address, as on the camera, and
 * every record keeps its byte layout on this 64-bit machine.
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An open codec instance; 0 is never a valid handle. */
typedef uint32_t NE3_CL_HANDLE;

/* ---- errors ---------------------------------------------------------- */

typedef struct tagNE3_CL_SYSTEM_ERROR_NOTIFY_ARG {
    uint8_t  categoryId;
    uint8_t  commandId;
    uint16_t paramLength;
    uint32_t reserved;
    uint32_t result;
    uint32_t arm9fwResult;
    uint32_t arm9fwErrInfo;
} tagNE3_CL_SYSTEM_ERROR_NOTIFY_ARG;

typedef struct tagNE3_CL_CODEC_ERROR_NOTIFY_ARG {
    NE3_CL_HANDLE handle;
    uint32_t      error;
} tagNE3_CL_CODEC_ERROR_NOTIFY_ARG;

typedef void (*NE3_CL_SYSTEM_ERROR_NOTIFY)(tagNE3_CL_SYSTEM_ERROR_NOTIFY_ARG* arg);
typedef void (*NE3_CL_CODEC_ERROR_NOTIFY)(tagNE3_CL_CODEC_ERROR_NOTIFY_ARG* arg);

int ne3_cl_sys_regist_error_notify(NE3_CL_SYSTEM_ERROR_NOTIFY callback);

/* ---- video encoders -------------------------------------------------- */

/* H.264 level codes of the open record. */
enum {
    NE3_CL_H264_LEVEL_2_1 = 6,
    NE3_CL_H264_LEVEL_3_1 = 10,
    NE3_CL_H264_LEVEL_3_2 = 11,
    NE3_CL_H264_LEVEL_4_0 = 12,
    NE3_CL_H264_LEVEL_4_2 = 14,
};
enum { NE3_CL_H264_PROFILE_DEFAULT = 0, NE3_CL_H264_PROFILE_HIGH = 2 };

/* Frame-rate codes of the open and change records, by frames per second. */
enum {
    NE3_CL_FRAMERATE_1  = 30,
    NE3_CL_FRAMERATE_2  = 27,
    NE3_CL_FRAMERATE_3  = 24,
    NE3_CL_FRAMERATE_4  = 22,
    NE3_CL_FRAMERATE_5  = 20,
    NE3_CL_FRAMERATE_10 = 13,
    NE3_CL_FRAMERATE_15 = 8,
    NE3_CL_FRAMERATE_20 = 6,
    NE3_CL_FRAMERATE_25 = 5,
    NE3_CL_FRAMERATE_30 = 3,
    NE3_CL_FRAMERATE_50 = 2,
    NE3_CL_FRAMERATE_60 = 0,
};

/* Option bits of the H.264 open record. */
enum {
    NE3_CL_H264_OPT_CBR   = 0x0602,
    NE3_CL_H264_OPT_VBR   = 0x0604,
    NE3_CL_H264_OPT_EIS   = 0x0010,
    NE3_CL_H264_OPT_PIVOT = 0x8000,
};

typedef struct tagNE3_CL_VENC_INI_H264 {
    uint32_t threadId;      /* codec-core thread 0..5; it selects the window region */
    uint16_t width;
    uint16_t height;
    uint32_t bitRate;       /* bit/s */
    uint16_t frameRateCode; /* NE3_CL_FRAMERATE_* */
    uint8_t  level;         /* NE3_CL_H264_LEVEL_* */
    uint8_t  profile;       /* NE3_CL_H264_PROFILE_* */
    uint16_t gopSize;
    uint16_t option;        /* NE3_CL_H264_OPT_* */
    uint32_t reserved;
} tagNE3_CL_VENC_INI_H264;

typedef struct tagNE3_CL_VENC_INI_H264_INFO {
    uint32_t size;          /* 108, set by the caller */
    uint8_t  data[104];
} tagNE3_CL_VENC_INI_H264_INFO;

typedef struct tagNE3_CL_VENC_CHG_H264PRM {
    uint32_t bitRate;       /* bit/s */
    uint16_t frameRateCode;
    uint16_t gopSize;
    uint32_t reserved30;    /* 30 */
    int32_t  minQp;
    int32_t  maxQp;
    int32_t  reservedM3;    /* -3 */
    uint32_t reserved;
} tagNE3_CL_VENC_CHG_H264PRM;

typedef struct tagNE3_CL_VENC_ROI_AREA {
    uint16_t x;
    uint16_t y;
    uint16_t width;
    uint16_t height;
    int32_t  value;
} tagNE3_CL_VENC_ROI_AREA;

typedef struct tagNE3_CL_VENC_H264_ROI {
    uint32_t                enabled;   /* bit 0 area 1, bit 1 area 2 */
    tagNE3_CL_VENC_ROI_AREA area[2];
} tagNE3_CL_VENC_H264_ROI;

typedef struct tagNE3_CL_VENC_INI_JPEG {
    uint32_t threadId;
    uint16_t width;
    uint16_t height;
    uint16_t frameRateCode;
    uint16_t reserved0;
    uint32_t quantiser;
    uint8_t  reserved[16];
} tagNE3_CL_VENC_INI_JPEG;

typedef struct tagNE3_CL_VENC_INI_JPEG_INFO {
    uint8_t data[8];
} tagNE3_CL_VENC_INI_JPEG_INFO;

typedef struct tagNE3_CL_VENC_CHG_JPEGQP {
    uint32_t reserved0;
    uint32_t quantiser;
    uint8_t  reserved[128];
} tagNE3_CL_VENC_CHG_JPEGQP;

typedef struct tagNE3_CL_VENC_STOP {
    uint8_t data[8];
} tagNE3_CL_VENC_STOP;

typedef struct tagNE3_CL_VENC_SNAPSHOT_JPEG {
    uint32_t quantiser;
    uint32_t reserved;
} tagNE3_CL_VENC_SNAPSHOT_JPEG;

/* The snapshot description that the encoding service copies whole into the
 * "jpeg" segment. */
typedef struct tagNE3_CL_VENC_SNAPSHOT_JPEG_INFO {
    uint32_t size;          /* 84 */
    uint32_t windowOffset;  /* where the JPEG lies in the codec window */
    uint32_t length;        /* JPEG bytes */
    uint32_t sequence;      /* snapshot number */
    uint16_t width;
    uint16_t height;
    uint8_t  reserved[64];
} tagNE3_CL_VENC_SNAPSHOT_JPEG_INFO;

/* An encoded video frame as a fetch would describe it; the frames of this
 * codec core are announced by the platform instead, so no call fills it. */
typedef struct tagNE3_CL_VENC_ENC_DATA {
    uint32_t windowOffset;
    uint32_t length;
    int32_t  sec;
    int32_t  usec;
} tagNE3_CL_VENC_ENC_DATA;

/* Snapshot JPEG location in the codec window. */
enum { NE3_CL_SNAPSHOT_OFFSET = 0x4EE9000 };

int ne3_cl_venc_open_h264(const tagNE3_CL_VENC_INI_H264* ini, NE3_CL_HANDLE* handle,
                          tagNE3_CL_VENC_INI_H264_INFO* info);
int ne3_cl_venc_open_jpeg(const tagNE3_CL_VENC_INI_JPEG* ini, NE3_CL_HANDLE* handle,
                          tagNE3_CL_VENC_INI_JPEG_INFO* info);
int ne3_cl_venc_regist_error_notify(NE3_CL_HANDLE handle, NE3_CL_CODEC_ERROR_NOTIFY callback);
int ne3_cl_venc_unregist_error_notify(NE3_CL_HANDLE handle);
int ne3_cl_venc_clear_info(NE3_CL_HANDLE handle, int flag);
int ne3_cl_venc_start(NE3_CL_HANDLE handle);
int ne3_cl_venc_stop(NE3_CL_HANDLE handle, tagNE3_CL_VENC_STOP* stop);
int ne3_cl_venc_close(NE3_CL_HANDLE handle);
int ne3_cl_venc_change_h264_param(NE3_CL_HANDLE handle, const tagNE3_CL_VENC_CHG_H264PRM* param);
int ne3_cl_venc_set_h264_roi(NE3_CL_HANDLE handle, const tagNE3_CL_VENC_H264_ROI* roi);
int ne3_cl_venc_insert_ipicture(NE3_CL_HANDLE handle, int count);
int ne3_cl_venc_change_jpeg_qp(NE3_CL_HANDLE handle, const tagNE3_CL_VENC_CHG_JPEGQP* qp);
int ne3_cl_venc_snapshot_jpeg(const tagNE3_CL_VENC_SNAPSHOT_JPEG* request, NE3_CL_HANDLE handle,
                              tagNE3_CL_VENC_SNAPSHOT_JPEG_INFO* info);
int ne3_cl_venc_snapshot_jpeg_close(NE3_CL_HANDLE handle);

/* ---- audio encoder --------------------------------------------------- */

enum { NE3_CL_G711_ULAW = 2, NE3_CL_G711_ALAW = 3 };
enum { NE3_CL_G726_24K = 2, NE3_CL_G726_32K = 3 };

typedef struct tagNE3_CL_AENC_INI_G711 {
    uint16_t law;           /* NE3_CL_G711_* */
    uint16_t reserved1;     /* 1 */
    uint32_t reserved2;     /* 1 */
    uint32_t reserved3;
    uint32_t reserved4;
} tagNE3_CL_AENC_INI_G711;

typedef struct tagNE3_CL_AENC_INI_G726 {
    uint16_t rate;          /* NE3_CL_G726_* */
    uint16_t reserved1;     /* 3 */
    uint32_t reserved2;     /* 1 */
    uint32_t reserved3;
    uint32_t reserved4;
} tagNE3_CL_AENC_INI_G726;

typedef struct tagNE3_CL_AENC_ENC_DATA {
    uint32_t windowOffset;
    uint32_t length;
    int32_t  sec;
    int32_t  usec;
} tagNE3_CL_AENC_ENC_DATA;

int ne3_cl_aenc_open_g711(const tagNE3_CL_AENC_INI_G711* ini, NE3_CL_HANDLE* handle);
int ne3_cl_aenc_open_g726(const tagNE3_CL_AENC_INI_G726* ini, NE3_CL_HANDLE* handle);
int ne3_cl_aenc_start(NE3_CL_HANDLE handle);
int ne3_cl_aenc_clear_info(NE3_CL_HANDLE handle, int flag);
/* Encoded frames waiting to be fetched: always 0, since the platform
 * announces the audio groups with frame notices itself. */
int ne3_cl_aenc_get_stream_info(NE3_CL_HANDLE handle);
int ne3_cl_aenc_get_stream_data(NE3_CL_HANDLE handle, int flag, tagNE3_CL_AENC_ENC_DATA* data);
int ne3_cl_aenc_close(NE3_CL_HANDLE handle);

/* ---- audio decoder (played to the audio output) ---------------------- */

typedef struct tagNE3_CL_ADEC_INI_G711 {
    uint16_t outputMode;    /* 3 loop-back, 1 normal */
    uint16_t reserved1;
    uint32_t words[7];
} tagNE3_CL_ADEC_INI_G711;

typedef struct tagNE3_CL_ADEC_BUFFER {
    uint8_t* address;
    uint32_t size;
} tagNE3_CL_ADEC_BUFFER;

typedef struct tagNE3_CL_ADEC_STREAM {
    uint8_t* address;
    uint32_t size;
    uint32_t reserved;
} tagNE3_CL_ADEC_STREAM;

int ne3_cl_adec_open_g711(const tagNE3_CL_ADEC_INI_G711* ini, NE3_CL_HANDLE* handle, uint32_t* second,
                          int flag);
int ne3_cl_adec_start(NE3_CL_HANDLE handle);
int ne3_cl_adec_stop(NE3_CL_HANDLE handle);
int ne3_cl_adec_close(NE3_CL_HANDLE handle);
/* An input buffer of at most *requested bytes. */
int ne3_cl_adec_get_buffer(NE3_CL_HANDLE handle, uint32_t* requested, int flag, tagNE3_CL_ADEC_BUFFER* buffer);
int ne3_cl_adec_put_stream_data(NE3_CL_HANDLE handle, const tagNE3_CL_ADEC_STREAM* stream);

/* ---- image signal processor ------------------------------------------ */

enum { NE3_CL_CAM_CTRL_SIZE = 128, NE3_CL_CAM_RESULT_SIZE = 1024 };

/* Executes one 128-byte command; for a register read, result byte 6 less 2
 * is the number of data bytes from result byte 8. */
int ne3_cl_cam_ctrl(const void* command, void* result);

/* ---- post-processor ---------------------------------------------------- */

enum { NE3_CL_POST_MIRROR = 1, NE3_CL_POST_FLIP = 2 };
enum { NE3_CL_POST_MASK_SIZE = 672 };

typedef struct tagNE3_CL_POST_MASK_MEM {
    uint8_t* address;       /* the mask memory, NE3_CL_POST_MASK_SIZE bytes */
    uint32_t size;
} tagNE3_CL_POST_MASK_MEM;

/* Mirrors (bit 0) and flips (bit 1) the picture of every stream. */
int ne3_cl_post_invert_picture(int mode);
int ne3_cl_post_clear_mask(void);
int ne3_cl_post_get_mask_mem(tagNE3_CL_POST_MASK_MEM* mem);
int ne3_cl_post_set_mask(void);

/* Text overlay: four 2-bit planes per video instance (pixel value 1 the
 * font colour, 2 the text box, 0 the picture), the leftmost pixel of a byte
 * in its lowest two bits, each line at a multiple of the stride. Plane and
 * colour memory are named by u32 addresses (mapped below 4 GB). */
enum { NE3_CL_POST_OSD_PLANES = 4, NE3_CL_POST_OSD_MAX_WIDTH = 4032, NE3_CL_POST_OSD_COLOR_SIZE = 8 };

typedef struct tagNE3_CL_POST_OSD_OPEN {
    uint32_t plane;
    uint16_t width;
    uint16_t height;
    uint32_t reserved;
} tagNE3_CL_POST_OSD_OPEN;

typedef struct tagNE3_CL_POST_OSD_MEM {
    uint32_t address;
    uint32_t size;
} tagNE3_CL_POST_OSD_MEM;

typedef struct tagNE3_CL_POST_THREAD_STATUS {
    uint32_t state;
    uint16_t maxPlaneHeight;   /* the tallest plane the post-processor holds */
    uint16_t reserved0;
    uint8_t  reserved[40];
} tagNE3_CL_POST_THREAD_STATUS;

/* Opens a plane of the record's size: its byte size and line stride. */
int ne3_cl_post_open_osd(NE3_CL_HANDLE handle, const tagNE3_CL_POST_OSD_OPEN* open, uint32_t* byteSize,
                         uint32_t* stride);
/* The plane's reference (non-zero) and memory. */
int ne3_cl_post_get_osd_mem(NE3_CL_HANDLE handle, uint32_t plane, uint32_t* reference, tagNE3_CL_POST_OSD_MEM* mem);
/* Shows the plane's memory as it is now at position y << 16 | x. */
int ne3_cl_post_set_osd(NE3_CL_HANDLE handle, uint32_t reference, uint32_t position);
/* Shows nothing of the plane until it is set again; it stays open. */
int ne3_cl_post_clear_osd(NE3_CL_HANDLE handle, uint32_t plane);
int ne3_cl_post_close_osd(NE3_CL_HANDLE handle, uint32_t plane);
int ne3_cl_post_thread_get_status(NE3_CL_HANDLE handle, tagNE3_CL_POST_THREAD_STATUS* status);
/* The colour memory: font colour Y, Cb, Cr, 0, then 0, 128, 128 and the
 * text box's level (0 clear .. 15 solid) in the low four bits. */
int ne3_cl_post_get_osd_color_mem(NE3_CL_HANDLE handle, tagNE3_CL_POST_OSD_MEM* mem);
int ne3_cl_post_set_osd_color(NE3_CL_HANDLE handle, uint32_t address);

#ifdef __cplusplus
}

static_assert(sizeof(tagNE3_CL_SYSTEM_ERROR_NOTIFY_ARG) == 20, "system error record");
static_assert(sizeof(tagNE3_CL_VENC_INI_H264) == 24 && offsetof(tagNE3_CL_VENC_INI_H264, bitRate) == 8 &&
                  offsetof(tagNE3_CL_VENC_INI_H264, frameRateCode) == 12 &&
                  offsetof(tagNE3_CL_VENC_INI_H264, level) == 14 && offsetof(tagNE3_CL_VENC_INI_H264, gopSize) == 16 &&
                  offsetof(tagNE3_CL_VENC_INI_H264, option) == 18,
              "H.264 open record");
static_assert(sizeof(tagNE3_CL_VENC_INI_H264_INFO) == 108, "H.264 open information");
static_assert(sizeof(tagNE3_CL_VENC_CHG_H264PRM) == 28 && offsetof(tagNE3_CL_VENC_CHG_H264PRM, minQp) == 12,
              "H.264 parameter change");
static_assert(sizeof(tagNE3_CL_VENC_H264_ROI) == 28, "region-of-interest record");
static_assert(sizeof(tagNE3_CL_VENC_INI_JPEG) == 32 && offsetof(tagNE3_CL_VENC_INI_JPEG, quantiser) == 12,
              "JPEG open record");
static_assert(sizeof(tagNE3_CL_VENC_INI_JPEG_INFO) == 8, "JPEG open information");
static_assert(sizeof(tagNE3_CL_VENC_CHG_JPEGQP) == 136 && offsetof(tagNE3_CL_VENC_CHG_JPEGQP, quantiser) == 4,
              "JPEG quantiser change");
static_assert(sizeof(tagNE3_CL_VENC_SNAPSHOT_JPEG) == 8, "snapshot request");
static_assert(sizeof(tagNE3_CL_VENC_SNAPSHOT_JPEG_INFO) == 84 &&
                  offsetof(tagNE3_CL_VENC_SNAPSHOT_JPEG_INFO, length) == 8 &&
                  offsetof(tagNE3_CL_VENC_SNAPSHOT_JPEG_INFO, sequence) == 12,
              "snapshot description");
static_assert(sizeof(tagNE3_CL_AENC_INI_G711) == 16 && sizeof(tagNE3_CL_AENC_INI_G726) == 16,
              "audio encoder open records");
static_assert(sizeof(tagNE3_CL_ADEC_INI_G711) == 32, "audio decoder open record");
static_assert(sizeof(tagNE3_CL_POST_OSD_OPEN) == 12 && offsetof(tagNE3_CL_POST_OSD_OPEN, width) == 4,
              "overlay plane open record");
static_assert(sizeof(tagNE3_CL_POST_OSD_MEM) == 8, "overlay memory record");
static_assert(sizeof(tagNE3_CL_POST_THREAD_STATUS) == 48 &&
                  offsetof(tagNE3_CL_POST_THREAD_STATUS, maxPlaneHeight) == 4,
              "post-processor status record");
#endif

#endif
