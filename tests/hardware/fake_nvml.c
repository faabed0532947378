/* A stand-in for the NVIDIA management library, steered by environment
 * variables read at each call:
 *   FAKE_NVML_COUNT  device count (default 1)
 *   FAKE_NVML_NAME   name of device 0
 *   FAKE_NVML_TOTAL  total memory of device 0 in bytes
 *   FAKE_NVML_FAIL   the one call that fails: init, count, handle, name, memory
 *   FAKE_NVML_LOG    a file that gets one line per call */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
    unsigned long long total, free, used;
} fake_memory;

static void note(const char* call) {
    const char* path = getenv("FAKE_NVML_LOG");
    if (!path) return;
    FILE* f = fopen(path, "a");
    if (!f) return;
    fprintf(f, "%s\n", call);
    fclose(f);
}

static int fails(const char* call) {
    const char* which = getenv("FAKE_NVML_FAIL");
    return which && strcmp(which, call) == 0;
}

static int device_token;

int nvmlInit_v2(void) {
    note("init");
    return fails("init") ? 1 : 0;
}

int nvmlShutdown(void) {
    note("shutdown");
    return 0;
}

int nvmlDeviceGetCount_v2(unsigned* count) {
    note("count");
    if (fails("count")) return 999;
    const char* c = getenv("FAKE_NVML_COUNT");
    *count = c ? (unsigned)strtoul(c, NULL, 10) : 1u;
    return 0;
}

int nvmlDeviceGetHandleByIndex_v2(unsigned index, void** device) {
    note("handle");
    if (fails("handle") || index != 0) return 2;
    *device = &device_token;
    return 0;
}

int nvmlDeviceGetName(void* device, char* name, unsigned length) {
    note("name");
    if (fails("name") || device != &device_token) return 2;
    const char* n = getenv("FAKE_NVML_NAME");
    snprintf(name, length, "%s", n ? n : "Fake Card");
    return 0;
}

int nvmlDeviceGetMemoryInfo(void* device, fake_memory* memory) {
    note("memory");
    if (fails("memory") || device != &device_token) return 2;
    const char* t = getenv("FAKE_NVML_TOTAL");
    memory->total = t ? strtoull(t, NULL, 10) : 0;
    memory->free = memory->total;
    memory->used = 0;
    return 0;
}
