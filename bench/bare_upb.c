/* Bare upb baseline for the benchmarks: times upb_Decode (or upb_Encode of
 * the decoded message, or the JSON encoder and parser on it) of one message
 * file, with nothing else around it.
 *
 *   bare_upb DESCRIPTOR_SET TYPE MESSAGE_FILE OPERATION ITERATIONS
 *   bare_upb DESCRIPTOR_SET TYPE STREAM_FILE frames ROUNDS
 *   bare_upb DESCRIPTOR_SET TYPE STREAM_FILE each-decode ROUNDS
 *   bare_upb DESCRIPTOR_SET TYPE STREAM_FILE each-encode ROUNDS
 *
 * OPERATION is decode, encode, json-encode (upb_JsonEncode of the decoded
 * message into a buffer kept between iterations) or json-decode
 * (upb_JsonDecode of that JSON); each prints the mean CPU nanoseconds per
 * operation. frames reads a length-delimited stream and, ROUNDS times,
 * decodes every frame into one arena (as vantel's batch decode does).
 * each-decode decodes every frame of the stream in its own arena, one call
 * per message; each-encode decodes the frames once, then encodes each
 * message in its own arena. The stream modes print the median CPU
 * nanoseconds per message over the rounds.
 *
 * Every mode keeps its memory between iterations: each arena starts on one
 * block, allocated once and sized by a first, counted run, so that no
 * iteration calls malloc. An arena freed to the allocator each time would
 * hand its large blocks back to the operating system, and the fresh pages of
 * the next iteration would fault in again: that measures the kernel, not
 * upb, and R and vantel keep their memory between calls as well. An untimed
 * iteration first warms the block and the caches.
 *
 * On standard error every mode also prints "peak-growth-kb N": the growth of
 * the peak resident size from just before the timed work's memory is
 * allocated (Linux /proc; -1 where it cannot be read). The descriptor set
 * must list files after their imports, as protoc --include_imports writes
 * it. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "php-upb.h"

static char* read_file(const char* path, size_t* len) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  char* buf = malloc(n > 0 ? (size_t)n : 1);
  if (buf == NULL || fread(buf, 1, (size_t)n, f) != (size_t)n) {
    fclose(f);
    free(buf);
    return NULL;
  }
  fclose(f);
  *len = (size_t)n;
  return buf;
}

/* An allocator that counts what it hands out, to size the kept block. */
static size_t counted_bytes = 0;
static void* counting_alloc(upb_alloc* alloc, void* ptr, size_t oldsize, size_t size) {
  (void)alloc;
  counted_bytes += size > oldsize ? size - oldsize : 0;
  if (size == 0) {
    free(ptr);
    return NULL;
  }
  return realloc(ptr, size);
}
static upb_alloc counting = {&counting_alloc};

static double cpu_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

/* A field of /proc/self/status in kB, or -1. */
static long status_kb(const char* key) {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == NULL) return -1;
  char line[256];
  long kb = -1;
  size_t key_len = strlen(key);
  while (fgets(line, sizeof line, f) != NULL) {
    if (strncmp(line, key, key_len) == 0 && line[key_len] == ':') {
      kb = atol(line + key_len + 1);
      break;
    }
  }
  fclose(f);
  return kb;
}

/* Resets the peak resident size to the current one and returns that. */
static long peak_start(void) {
  FILE* f = fopen("/proc/self/clear_refs", "w");
  if (f != NULL) {
    fputs("5", f);
    fclose(f);
  }
  return status_kb("VmRSS");
}

static void peak_report(long start_kb) {
  long peak = status_kb("VmHWM");
  fprintf(stderr, "peak-growth-kb %ld\n", start_kb < 0 || peak < 0 ? -1 : peak - start_kb);
}

static int compare_doubles(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

/* Reads the length prefix of the frame at *pos: false when it is malformed
 * or its payload runs past the end; else *pos moves to the payload. */
static int next_frame(const char* stream, size_t len, size_t* pos, uint64_t* size) {
  int shift = 0;
  unsigned char byte;
  *size = 0;
  do {
    if (*pos >= len || shift >= 70) return 0;
    byte = (unsigned char)stream[(*pos)++];
    *size |= (uint64_t)(byte & 0x7F) << shift;
    shift += 7;
  } while (byte & 0x80);
  return *size <= len - *pos;
}

/* Decodes every frame of the stream into arena; the number of messages, or
 * -1 when a frame is malformed or does not decode. */
static long decode_frames(const char* stream, size_t len, const upb_MessageDef* m,
                          const upb_ExtensionRegistry* extreg, int options, upb_Arena* arena) {
  const upb_MiniTable* layout = upb_MessageDef_MiniTable(m);
  size_t pos = 0;
  long count = 0;
  while (pos < len) {
    uint64_t size;
    if (!next_frame(stream, len, &pos, &size)) return -1;
    upb_Message* msg = upb_Message_New(m, arena);
    if (msg == NULL ||
        upb_Decode(stream + pos, size, msg, layout, extreg, options, arena) != kUpb_DecodeStatus_Ok) {
      return -1;
    }
    pos += size;
    count++;
  }
  return count;
}

static int time_frames(const char* stream, size_t len, const upb_MessageDef* m,
                       const upb_ExtensionRegistry* extreg, int options, long rounds) {
  /* A first pass measures what the frames take, then sizes the kept block. */
  upb_Arena* probe = upb_Arena_Init(NULL, 0, &counting);
  long count = decode_frames(stream, len, m, extreg, options, probe);
  upb_Arena_Free(probe);
  if (count <= 0) {
    fprintf(stderr, "the stream does not decode\n");
    return 1;
  }
  long start_kb = peak_start();
  size_t block_size = counted_bytes + counted_bytes / 4 + 65536;
  char* block = malloc(block_size);
  double* ns = malloc(sizeof(double) * (size_t)rounds);
  if (block == NULL || ns == NULL) return 1;
  /* An untimed round first: the block's pages and the caches are warm, as
   * they are for an arena that has kept its memory. */
  for (long r = -1; r < rounds; r++) {
    double start = cpu_ns();
    upb_Arena* arena = upb_Arena_Init(block, block_size, &upb_alloc_global);
    if (decode_frames(stream, len, m, extreg, options, arena) != count) return 1;
    upb_Arena_Free(arena);
    if (r >= 0) ns[r] = (cpu_ns() - start) / (double)count;
  }
  qsort(ns, (size_t)rounds, sizeof(double), compare_doubles);
  printf("%.1f\n", ns[rounds / 2]);
  fprintf(stderr, "messages %ld, arena bytes %zu\n", count, counted_bytes);
  peak_report(start_kb);
  free(ns);
  free(block);
  return 0;
}

enum { kDecode, kEncode, kJsonEncode, kJsonDecode };

/* One operation of main's modes on arena; 0 when it fails, else a nonzero
 * checksum that keeps the work from being optimised away. */
static size_t run_once(const upb_Message* decoded, const upb_MessageDef* m, const upb_DefPool* pool,
                       const upb_ExtensionRegistry* extreg, int options, const char* bytes,
                       size_t len, char* json, size_t json_len, int operation, upb_Arena* arena) {
  const upb_MiniTable* layout = upb_MessageDef_MiniTable(m);
  upb_Status status;
  upb_Status_Clear(&status);
  switch (operation) {
    case kEncode: {
      size_t size = 0;
      char* out = upb_Encode(decoded, layout, kUpb_Encode_Deterministic | UPB_ENCODE_MAXDEPTH(1001),
                             arena, &size);
      return out == NULL ? 0 : size + 1;
    }
    case kJsonEncode:
      return upb_JsonEncode(decoded, m, pool, 0, json, json_len + 1, &status) + 1;
    case kJsonDecode: {
      upb_Message* msg = upb_Message_New(m, arena);
      return msg != NULL && upb_JsonDecode(json, json_len, msg, m, pool, 0, arena, &status);
    }
    default: {
      upb_Message* msg = upb_Message_New(m, arena);
      return msg != NULL &&
             upb_Decode(bytes, len, msg, layout, extreg, options, arena) == kUpb_DecodeStatus_Ok;
    }
  }
}

/* Splits a length-delimited stream into its frames; their number, or -1
 * when a frame is malformed. */
typedef struct {
  const char* data;
  size_t size;
} frame;

static long split_frames(const char* stream, size_t len, frame** out) {
  long count = 0, cap = 1024;
  frame* frames = malloc(sizeof(frame) * (size_t)cap);
  size_t pos = 0;
  while (frames != NULL && pos < len) {
    uint64_t size;
    if (!next_frame(stream, len, &pos, &size)) return -1;
    if (count == cap) {
      cap *= 2;
      frames = realloc(frames, sizeof(frame) * (size_t)cap);
      if (frames == NULL) return -1;
    }
    frames[count].data = stream + pos;
    frames[count].size = size;
    count++;
    pos += size;
  }
  *out = frames;
  return frames == NULL ? -1 : count;
}

/* One call per message: each frame is decoded (or its decoded message
 * encoded) in an arena of its own, started on the kept block. */
static int time_each(const char* stream, size_t len, const upb_MessageDef* m,
                     const upb_ExtensionRegistry* extreg, int options, long rounds, int encode) {
  const upb_MiniTable* layout = upb_MessageDef_MiniTable(m);
  frame* frames = NULL;
  long count = split_frames(stream, len, &frames);
  upb_Arena* keep = upb_Arena_New();
  upb_Message** decoded = malloc(sizeof(upb_Message*) * (size_t)(count > 0 ? count : 1));
  if (count <= 0 || decoded == NULL) {
    fprintf(stderr, "the stream does not split into frames\n");
    return 1;
  }
  /* A first, counted pass sizes the block for the largest call. */
  size_t most = 0;
  for (long k = 0; k < count; k++) {
    decoded[k] = upb_Message_New(m, keep);
    if (upb_Decode(frames[k].data, frames[k].size, decoded[k], layout, extreg, options, keep) !=
        kUpb_DecodeStatus_Ok) {
      fprintf(stderr, "frame %ld does not decode\n", k);
      return 1;
    }
    counted_bytes = 0;
    upb_Arena* probe = upb_Arena_Init(NULL, 0, &counting);
    size_t size = 0;
    if (encode) {
      upb_Encode(decoded[k], layout, kUpb_Encode_Deterministic, probe, &size);
    } else {
      upb_Decode(frames[k].data, frames[k].size, upb_Message_New(m, probe), layout, extreg, options,
                 probe);
    }
    upb_Arena_Free(probe);
    if (counted_bytes > most) most = counted_bytes;
  }
  long start_kb = peak_start();
  size_t block_size = most + 4096;
  char* block = malloc(block_size);
  double* ns = malloc(sizeof(double) * (size_t)rounds);
  if (block == NULL || ns == NULL) return 1;
  size_t checksum = 0;
  for (long r = -1; r < rounds; r++) {
    double start = cpu_ns();
    for (long k = 0; k < count; k++) {
      upb_Arena* arena = upb_Arena_Init(block, block_size, &upb_alloc_global);
      if (encode) {
        size_t size = 0;
        if (upb_Encode(decoded[k], layout, kUpb_Encode_Deterministic, arena, &size) == NULL) return 1;
        checksum += size;
      } else {
        if (upb_Decode(frames[k].data, frames[k].size, upb_Message_New(m, arena), layout, extreg,
                       options, arena) != kUpb_DecodeStatus_Ok) {
          return 1;
        }
        checksum += 1;
      }
      upb_Arena_Free(arena);
    }
    if (r >= 0) ns[r] = (cpu_ns() - start) / (double)count;
  }
  qsort(ns, (size_t)rounds, sizeof(double), compare_doubles);
  printf("%.1f\n", ns[rounds / 2]);
  fprintf(stderr, "messages %ld, block bytes %zu, checksum %zu\n", count, block_size, checksum);
  peak_report(start_kb);
  free(ns);
  free(block);
  free(decoded);
  free(frames);
  upb_Arena_Free(keep);
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s DESCRIPTOR_SET TYPE MESSAGE_FILE OPERATION ITERATIONS\n", argv[0]);
    return 2;
  }
  size_t set_len, msg_len;
  char* set_bytes = read_file(argv[1], &set_len);
  char* msg_bytes = read_file(argv[3], &msg_len);
  if (set_bytes == NULL || msg_bytes == NULL) {
    fprintf(stderr, "cannot read input files\n");
    return 1;
  }
  int operation = strcmp(argv[4], "encode") == 0        ? kEncode
                  : strcmp(argv[4], "json-encode") == 0 ? kJsonEncode
                  : strcmp(argv[4], "json-decode") == 0 ? kJsonDecode
                                                         : kDecode;
  long iterations = atol(argv[5]);

  upb_DefPool* pool = upb_DefPool_New();
  upb_Arena* load_arena = upb_Arena_New();
  google_protobuf_FileDescriptorSet* set =
      google_protobuf_FileDescriptorSet_parse(set_bytes, set_len, load_arena);
  size_t nfiles = 0;
  const google_protobuf_FileDescriptorProto* const* files =
      google_protobuf_FileDescriptorSet_file(set, &nfiles);
  for (size_t i = 0; i < nfiles; i++) {
    upb_Status status;
    upb_Status_Clear(&status);
    if (upb_DefPool_AddFile(pool, files[i], &status) == NULL) {
      fprintf(stderr, "cannot load file: %s\n", upb_Status_ErrorMessage(&status));
      return 1;
    }
  }
  const upb_MessageDef* m = upb_DefPool_FindMessageByName(pool, argv[2]);
  if (m == NULL) {
    fprintf(stderr, "unknown type %s\n", argv[2]);
    return 1;
  }
  const upb_MiniTable* layout = upb_MessageDef_MiniTable(m);
  const upb_ExtensionRegistry* extreg = upb_DefPool_ExtensionRegistry(pool);
  int decode_options = UPB_DECODE_MAXDEPTH(100);
  if (strcmp(argv[4], "frames") == 0) {
    return time_frames(msg_bytes, msg_len, m, extreg, decode_options, iterations > 0 ? iterations : 1);
  }
  if (strcmp(argv[4], "each-decode") == 0 || strcmp(argv[4], "each-encode") == 0) {
    return time_each(msg_bytes, msg_len, m, extreg, decode_options, iterations > 0 ? iterations : 1,
                     strcmp(argv[4], "each-encode") == 0);
  }

  upb_Arena* keep = upb_Arena_New();
  upb_Message* decoded = upb_Message_New(m, keep);
  if (upb_Decode(msg_bytes, msg_len, decoded, layout, extreg, decode_options, keep) !=
      kUpb_DecodeStatus_Ok) {
    fprintf(stderr, "the message does not decode\n");
    return 1;
  }

  /* The JSON of the message, in a buffer that json-encode writes into again. */
  upb_Status status;
  upb_Status_Clear(&status);
  size_t json_len = upb_JsonEncode(decoded, m, pool, 0, NULL, 0, &status);
  char* json = malloc(json_len + 1);
  if (json == NULL ||
      upb_JsonEncode(decoded, m, pool, 0, json, json_len + 1, &status) != json_len) {
    fprintf(stderr, "the message does not encode as JSON: %s\n", upb_Status_ErrorMessage(&status));
    return 1;
  }
  /* A first, counted run sizes the kept block (json-encode writes into the
   * kept buffer and needs none). */
  counted_bytes = 0;
  upb_Arena* probe = upb_Arena_Init(NULL, 0, &counting);
  size_t checksum = run_once(decoded, m, pool, extreg, decode_options, msg_bytes, msg_len, json,
                             json_len, operation, probe);
  upb_Arena_Free(probe);
  if (checksum == 0) {
    fprintf(stderr, "the first run failed\n");
    return 1;
  }
  long start_kb = peak_start();
  size_t block_size = counted_bytes + counted_bytes / 4 + 4096;
  char* block = malloc(block_size);
  if (block == NULL) return 1;

  double start = 0;
  for (long k = -1; k < iterations; k++) {
    if (k == 0) start = cpu_ns();  /* after the untimed warm-up run */
    upb_Arena* arena = upb_Arena_Init(block, block_size, &upb_alloc_global);
    size_t done = run_once(decoded, m, pool, extreg, decode_options, msg_bytes, msg_len, json,
                           json_len, operation, arena);
    upb_Arena_Free(arena);
    if (done == 0) return 1;
    checksum += done;
  }
  double elapsed = cpu_ns() - start;
  printf("%.1f\n", elapsed / (double)iterations);
  fprintf(stderr, "checksum %zu\n", checksum);
  peak_report(start_kb);
  free(json);
  free(block);
  upb_Arena_Free(keep);
  upb_Arena_Free(load_arena);
  upb_DefPool_Free(pool);
  free(set_bytes);
  free(msg_bytes);
  return 0;
}
