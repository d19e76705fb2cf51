#ifndef NE3VAL_H
#define NE3VAL_H

/*
 * The analytics core of the camera's system-on-chip as the encoding service
 * calls it: the codec library's calls that load and boot the core
 * (ne3_cl_cpu3_*) and the analytics library on it (ne3_val_*) with its
 * motion/object, tamper, face and stabilisation engines. Every call returns
 * a negative value on failure; ne3_cl_cpu3_get_memory_info leaves the reason
 * in errno.
 *
 * Records are little-endian with the byte layout the library reads. Memory
 * that a record names by a u32 is mapped below 4 GB, as the codec library's
 * is (Ne3Codec.h): the u32 is the address.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the analytics core ------------------------------------------------- */

/* The first memory query of a core left running by an earlier process. */
#define NE3_CL_CPU3_ERR_RUNNING 0x810035D1u

/* Destinations and capacities of the images the core boots from. */
typedef struct tagNE3_CL_CPU3_MEMORY_INFO {
    uint32_t secondImage;     /* 0: destination of the firmware's second image */
    uint32_t model;           /* 1: destination of the model data */
    uint32_t firstImage;      /* 2: destination of the firmware's first image */
    uint32_t reserved[3];
    uint32_t secondCapacity;  /* 6 */
    uint32_t modelCapacity;   /* 7 */
    uint32_t firstCapacity;   /* 8 */
} tagNE3_CL_CPU3_MEMORY_INFO;

int ne3_cl_cpu3_get_memory_info(tagNE3_CL_CPU3_MEMORY_INFO* info);
int ne3_cl_cpu3_xfer_complete(void);
int ne3_cl_cpu3_xfer_cancel(void);
int ne3_cl_cpu3_boot(void);
int ne3_cl_cpu3_shutdown(void);

/* ---- the analytics library ---------------------------------------------- */

/* Word 3 names the buffer that takes the library's area data, word 2 its size. */
typedef struct tagNE3_VAL_CTRL {
    uint32_t word[4];
} tagNE3_VAL_CTRL;

int ne3_val_init(void);
int ne3_val_exit(void);
int ne3_val_open(void);
int ne3_val_close(void);
int ne3_val_get_area_data_mem(uint32_t* address, uint32_t* size);
int ne3_val_get_ctrl(tagNE3_VAL_CTRL* ctrl);
int ne3_val_set_ctrl(const tagNE3_VAL_CTRL* ctrl);

/* ---- motion and object detection ---------------------------------------- */

typedef struct tagNE3_VAL_OD_OPEN_PARAM {
    uint32_t mode;       /* 1 */
    uint32_t reserved;
    uint16_t reserved2[2];
} tagNE3_VAL_OD_OPEN_PARAM;

#pragma pack(push, 1)
typedef struct tagNE3_VAL_OD_CTRL {
    uint32_t reserved0;
    uint16_t kindMask;     /* 4 rules, bit 0 zones, lines and windows, bit 1 removal and desertion */
    uint8_t  mode;         /* 2 */
    uint8_t  rateDivider;  /* (sensor frame rate + 14) / 15 */
    uint32_t word8;        /* 15 */
    uint32_t word12;
    uint32_t buffer[5];    /* parameter buffers A, B, C, D and the rule buffer */
    uint32_t word36;
    uint16_t hOffset;      /* engine frame, read */
    uint16_t vOffset;
    uint16_t frameWidth;
    uint16_t frameHeight;
    uint16_t procWidth;    /* processing size, read */
    uint16_t procHeight;
} tagNE3_VAL_OD_CTRL;
#pragma pack(pop)

enum { NE3_VAL_OD_BUF_A, NE3_VAL_OD_BUF_B, NE3_VAL_OD_BUF_C, NE3_VAL_OD_BUF_D, NE3_VAL_OD_BUF_RULE };

/* The engine's own buffers, to which the control block may point. */
typedef struct tagNE3_VAL_OD_AREA_DATA {
    uint32_t reserved[2];
    uint32_t aAddress, aSize;
    uint32_t bAddress, bSize;
    uint32_t cAddress, reserved28;
    uint32_t dAddress, reserved36;
    uint32_t ruleAddress, ruleSize;
} tagNE3_VAL_OD_AREA_DATA;

/* The rule buffer (tagNE3_VAL_OD_CTRL_VMFPARAM). */
enum { NE3_VAL_OD_RULES = 3, NE3_VAL_OD_RULE_POINTS = 8, NE3_VAL_OD_VMFPARAM_SIZE = 584 };
typedef struct tagNE3_VAL_OD_POINT {
    int32_t x;
    int32_t y;
} tagNE3_VAL_OD_POINT;
typedef struct tagNE3_VAL_OD_RULE {
    uint16_t kind;        /* 0 intrusion zone, 1 line, 2 desertion zone, 3 removal zone */
    uint16_t points;
    tagNE3_VAL_OD_POINT point[NE3_VAL_OD_RULE_POINTS];
    uint16_t c68, procWidth, c72, procHeight, c76, c78;
    uint32_t direction;   /* line rules */
    uint8_t  reserved[16];
} tagNE3_VAL_OD_RULE;
typedef struct tagNE3_VAL_OD_CTRL_VMFPARAM {
    uint16_t rules;
    uint16_t c2;
    tagNE3_VAL_OD_RULE rule[NE3_VAL_OD_RULES];
    uint32_t word304;
    uint8_t  reserved[272];
    uint32_t word580;
} tagNE3_VAL_OD_CTRL_VMFPARAM;

/* One result: the object list and what the rules saw. */
typedef struct tagNE3_VAL_OD_RESULT {
    uint32_t objectList;   /* address of the objects */
    uint32_t listLength;   /* their byte length */
    uint32_t reserved8;
    uint32_t hitMask;      /* bit r: active rule r is hit */
    uint32_t objectCount;
    uint32_t reserved20;
    uint32_t countInfo;    /* address of tagNE3_VAL_OD_COUNT_INFO */
    uint32_t reserved28;
} tagNE3_VAL_OD_RESULT;

typedef struct tagNE3_VAL_OD_OBJECT {
    uint16_t kind;         /* 3 a moving object */
    uint16_t state;
    uint32_t id;
    uint16_t x0, y0, x1, y1;
    uint32_t valid;        /* non-zero: a valid moving object */
    uint8_t  reserved[20];
} tagNE3_VAL_OD_OBJECT;

typedef struct tagNE3_VAL_OD_COUNT_INFO {
    uint32_t reserved;
    uint32_t counted;      /* non-zero: a crossing was counted */
} tagNE3_VAL_OD_COUNT_INFO;

int ne3_val_od_open(const tagNE3_VAL_OD_OPEN_PARAM* param);
int ne3_val_od_start(void);
int ne3_val_od_stop(void);
int ne3_val_od_close(void);
int ne3_val_od_get_ctrl(tagNE3_VAL_OD_CTRL* ctrl);
int ne3_val_od_set_ctrl(const tagNE3_VAL_OD_CTRL* ctrl);
int ne3_val_od_get_area_data_mem(uint16_t* count, uint32_t* address);
int ne3_val_od_get_data_status(uint32_t* waiting);
/* discard non-zero: the oldest waiting result is dropped; 0: it is given. */
int ne3_val_od_get_data(int discard, tagNE3_VAL_OD_RESULT* result);
int ne3_val_od_clear_info(int mode);

/* ---- tamper detection --------------------------------------------------- */

typedef struct tagNE3_VAL_OPEN_PARAM {
    uint16_t mode;         /* 1 */
    uint16_t reserved;
} tagNE3_VAL_OPEN_PARAM;

typedef struct tagNE3_VAL_TA_CTRL {
    uint32_t reserved0;
    uint16_t enable;       /* 1 */
    uint16_t period;       /* 300 */
    uint8_t  reserved[16];
} tagNE3_VAL_TA_CTRL;

typedef struct tagNE3_VAL_TA_RESULT {
    uint32_t reserved0;
    uint32_t covered;      /* tampering when this or the next word is non-zero */
    uint32_t moved;
    uint32_t reserved12;
} tagNE3_VAL_TA_RESULT;

int ne3_val_ta_open(const tagNE3_VAL_OPEN_PARAM* param);
int ne3_val_ta_start(void);
int ne3_val_ta_stop(void);
int ne3_val_ta_close(void);
int ne3_val_ta_get_ctrl(tagNE3_VAL_TA_CTRL* ctrl);
int ne3_val_ta_set_ctrl(const tagNE3_VAL_TA_CTRL* ctrl);
int ne3_val_ta_get_data_status(uint32_t* waiting);
int ne3_val_ta_get_data(int wait, tagNE3_VAL_TA_RESULT* result);
int ne3_val_ta_release_data(void);

/* ---- face detection ----------------------------------------------------- */

typedef struct tagNE3_VAL_FD_CTRL {
    uint32_t reserved0;
    uint8_t  flip;
    uint8_t  b5, b6, b7, b8;
    uint8_t  sensitivity;  /* 20..64 */
    uint8_t  b10, b11;
    uint32_t reserved12;
    uint32_t w16, w20, w24;
} tagNE3_VAL_FD_CTRL;

typedef struct tagNE3_VAL_FD_RESULT {
    uint32_t reserved[3];
    uint32_t faces;        /* non-zero when faces were found */
    uint32_t reserved16[2];
} tagNE3_VAL_FD_RESULT;

int ne3_val_fd_open(const tagNE3_VAL_OPEN_PARAM* param);
int ne3_val_fd_start(void);
int ne3_val_fd_stop(void);
int ne3_val_fd_close(void);
int ne3_val_fd_get_ctrl(tagNE3_VAL_FD_CTRL* ctrl);
int ne3_val_fd_set_ctrl(const tagNE3_VAL_FD_CTRL* ctrl);
int ne3_val_fd_get_area_data_mem(uint16_t* count, uint32_t* address);
int ne3_val_fd_get_data_status(uint32_t* waiting);
int ne3_val_fd_get_data(int wait, tagNE3_VAL_FD_RESULT* result);
int ne3_val_fd_release_data(void);

/* ---- digital image stabilisation ---------------------------------------- */

int ne3_val_dis_open(void);
int ne3_val_dis_start(void);
int ne3_val_dis_stop(void);
int ne3_val_dis_close(void);

#ifdef __cplusplus
}

#include <cstddef>
static_assert(sizeof(tagNE3_CL_CPU3_MEMORY_INFO) == 36, "memory information is nine words");
static_assert(sizeof(tagNE3_VAL_CTRL) == 16, "control block is four words");
static_assert(sizeof(tagNE3_VAL_OD_OPEN_PARAM) == 12, "motion open record");
static_assert(sizeof(tagNE3_VAL_OD_CTRL) == 52 && offsetof(tagNE3_VAL_OD_CTRL, kindMask) == 4 &&
                  offsetof(tagNE3_VAL_OD_CTRL, rateDivider) == 7 && offsetof(tagNE3_VAL_OD_CTRL, buffer) == 16 &&
                  offsetof(tagNE3_VAL_OD_CTRL, word36) == 36 && offsetof(tagNE3_VAL_OD_CTRL, hOffset) == 40 &&
                  offsetof(tagNE3_VAL_OD_CTRL, procHeight) == 50,
              "motion control block layout");
static_assert(offsetof(tagNE3_VAL_OD_AREA_DATA, aAddress) == 8 && offsetof(tagNE3_VAL_OD_AREA_DATA, bAddress) == 16 &&
                  offsetof(tagNE3_VAL_OD_AREA_DATA, cAddress) == 24 && offsetof(tagNE3_VAL_OD_AREA_DATA, dAddress) == 32 &&
                  offsetof(tagNE3_VAL_OD_AREA_DATA, ruleAddress) == 40 && offsetof(tagNE3_VAL_OD_AREA_DATA, ruleSize) == 44,
              "motion area data layout");
static_assert(sizeof(tagNE3_VAL_OD_RULE) == 100 && offsetof(tagNE3_VAL_OD_RULE, point) == 4 &&
                  offsetof(tagNE3_VAL_OD_RULE, c68) == 68 && offsetof(tagNE3_VAL_OD_RULE, c78) == 78 &&
                  offsetof(tagNE3_VAL_OD_RULE, direction) == 80,
              "rule record layout");
static_assert(sizeof(tagNE3_VAL_OD_CTRL_VMFPARAM) == NE3_VAL_OD_VMFPARAM_SIZE &&
                  offsetof(tagNE3_VAL_OD_CTRL_VMFPARAM, rule) == 4 &&
                  offsetof(tagNE3_VAL_OD_CTRL_VMFPARAM, word304) == 304 &&
                  offsetof(tagNE3_VAL_OD_CTRL_VMFPARAM, word580) == 580,
              "rule buffer layout");
static_assert(offsetof(tagNE3_VAL_OD_RESULT, hitMask) == 12 && offsetof(tagNE3_VAL_OD_RESULT, objectCount) == 16 &&
                  offsetof(tagNE3_VAL_OD_RESULT, countInfo) == 24,
              "motion result layout");
static_assert(sizeof(tagNE3_VAL_OD_OBJECT) == 40 && offsetof(tagNE3_VAL_OD_OBJECT, x0) == 8 &&
                  offsetof(tagNE3_VAL_OD_OBJECT, valid) == 16,
              "object layout");
static_assert(sizeof(tagNE3_VAL_TA_CTRL) == 24 && offsetof(tagNE3_VAL_TA_CTRL, period) == 6, "tamper control block");
static_assert(sizeof(tagNE3_VAL_TA_RESULT) == 16, "tamper result");
static_assert(sizeof(tagNE3_VAL_FD_CTRL) == 28 && offsetof(tagNE3_VAL_FD_CTRL, sensitivity) == 9 &&
                  offsetof(tagNE3_VAL_FD_CTRL, w16) == 16,
              "face control block");
static_assert(sizeof(tagNE3_VAL_FD_RESULT) == 24 && offsetof(tagNE3_VAL_FD_RESULT, faces) == 12, "face result");
#endif

#endif
