/* Bare upb baseline for the benchmarks: times upb_Decode (or upb_Encode of
 * the decoded message) of one message file, with nothing else around it.
 *
 *   bare_upb DESCRIPTOR_SET TYPE MESSAGE_FILE decode|encode ITERATIONS
 *
 * Prints the mean nanoseconds per operation. The descriptor set must list
 * files after their imports, as protoc --include_imports writes it. */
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

static double now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s DESCRIPTOR_SET TYPE MESSAGE_FILE decode|encode ITERATIONS\n", argv[0]);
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

  upb_Arena* keep = upb_Arena_New();
  upb_Message* decoded = upb_Message_New(m, keep);
  if (upb_Decode(msg_bytes, msg_len, decoded, layout, extreg, decode_options, keep) !=
      kUpb_DecodeStatus_Ok) {
    fprintf(stderr, "the message does not decode\n");
    return 1;
  }

  size_t checksum = 0;
  double start = now_ns();
  for (long k = 0; k < iterations; k++) {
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
  double elapsed = now_ns() - start;
  printf("%.1f\n", elapsed / (double)iterations);
  fprintf(stderr, "checksum %zu\n", checksum);
  upb_Arena_Free(keep);
  upb_Arena_Free(load_arena);
  upb_DefPool_Free(pool);
  free(set_bytes);
  free(msg_bytes);
  return 0;
}
