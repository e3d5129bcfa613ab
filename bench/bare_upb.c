/* Bare upb baseline for the benchmarks: times upb_Decode (or upb_Encode of
 * the decoded message, or the JSON encoder and parser on it) of one message
 * file, with nothing else around it.
 *
 *   bare_upb DESCRIPTOR_SET TYPE MESSAGE_FILE OPERATION ITERATIONS
 *   bare_upb DESCRIPTOR_SET TYPE STREAM_FILE frames ROUNDS
 *
 * OPERATION is decode, encode, json-encode (upb_JsonEncode of the decoded
 * message into a buffer kept between iterations) or json-decode
 * (upb_JsonDecode of that JSON on an arena whose memory is kept between
 * iterations); each prints the mean CPU nanoseconds per operation. frames
 * reads a length-delimited stream and, ROUNDS times, decodes every frame into
 * one arena (as vantel's batch decode does); the arena starts on a block that
 * is kept between rounds and is large enough for all frames, so no round
 * allocates, and an untimed round warms it. It prints the median CPU
 * nanoseconds per message. The
 * descriptor set must list files after their imports, as protoc
 * --include_imports writes it. */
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

static int compare_doubles(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

/* Decodes every frame of the stream into arena; the number of messages, or
 * -1 when a frame is malformed or does not decode. */
static long decode_frames(const char* stream, size_t len, const upb_MessageDef* m,
                          const upb_ExtensionRegistry* extreg, int options, upb_Arena* arena) {
  const upb_MiniTable* layout = upb_MessageDef_MiniTable(m);
  size_t pos = 0;
  long count = 0;
  while (pos < len) {
    uint64_t size = 0;
    int shift = 0;
    unsigned char byte;
    do {
      if (pos >= len || shift >= 70) return -1;
      byte = (unsigned char)stream[pos++];
      size |= (uint64_t)(byte & 0x7F) << shift;
      shift += 7;
    } while (byte & 0x80);
    if (size > len - pos) return -1;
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
  free(ns);
  free(block);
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
  int encode = strcmp(argv[4], "encode") == 0;
  int json_encode = strcmp(argv[4], "json-encode") == 0;
  int json_decode = strcmp(argv[4], "json-decode") == 0;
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

  upb_Arena* keep = upb_Arena_New();
  upb_Message* decoded = upb_Message_New(m, keep);
  if (upb_Decode(msg_bytes, msg_len, decoded, layout, extreg, decode_options, keep) !=
      kUpb_DecodeStatus_Ok) {
    fprintf(stderr, "the message does not decode\n");
    return 1;
  }

  /* The JSON of the message, and memory that the JSON loops keep: a buffer
   * of its size, and one arena block as large as a parse needs. */
  upb_Status status;
  upb_Status_Clear(&status);
  size_t json_len = upb_JsonEncode(decoded, m, pool, 0, NULL, 0, &status);
  char* json = malloc(json_len + 1);
  if (json == NULL ||
      upb_JsonEncode(decoded, m, pool, 0, json, json_len + 1, &status) != json_len) {
    fprintf(stderr, "the message does not encode as JSON: %s\n", upb_Status_ErrorMessage(&status));
    return 1;
  }
  size_t block_size = 0;
  char* block = NULL;
  if (json_decode) {
    upb_Arena* arena = upb_Arena_Init(NULL, 0, &counting);
    upb_Message* msg = upb_Message_New(m, arena);
    if (!upb_JsonDecode(json, json_len, msg, m, pool, 0, arena, &status)) {
      fprintf(stderr, "the JSON does not parse: %s\n", upb_Status_ErrorMessage(&status));
      return 1;
    }
    upb_Arena_Free(arena);
    block_size = counted_bytes + 65536;
    block = malloc(block_size);
  }

  size_t checksum = 0;
  double start = cpu_ns();
  for (long k = 0; k < iterations; k++) {
    if (json_encode) {
      checksum += upb_JsonEncode(decoded, m, pool, 0, json, json_len + 1, &status);
      continue;
    }
    if (json_decode) {
      upb_Arena* arena = upb_Arena_Init(block, block_size, &upb_alloc_global);
      upb_Message* msg = upb_Message_New(m, arena);
      if (!upb_JsonDecode(json, json_len, msg, m, pool, 0, arena, &status)) return 1;
      checksum += 1;
      upb_Arena_Free(arena);
      continue;
    }
    upb_Arena* arena = upb_Arena_New();
    if (encode) {
      size_t size = 0;
      char* out = upb_Encode(decoded, layout, kUpb_Encode_Deterministic | UPB_ENCODE_MAXDEPTH(1001),
                             arena, &size);
      if (out == NULL) return 1;
      checksum += size;
    } else {
      upb_Message* msg = upb_Message_New(m, arena);
      if (upb_Decode(msg_bytes, msg_len, msg, layout, extreg, decode_options, arena) !=
          kUpb_DecodeStatus_Ok) {
        return 1;
      }
      checksum += 1;
    }
    upb_Arena_Free(arena);
  }
  double elapsed = cpu_ns() - start;
  printf("%.1f\n", elapsed / (double)iterations);
  fprintf(stderr, "checksum %zu\n", checksum);
  free(json);
  free(block);
  upb_Arena_Free(keep);
  upb_Arena_Free(load_arena);
  upb_DefPool_Free(pool);
  free(set_bytes);
  free(msg_bytes);
  return 0;
}
