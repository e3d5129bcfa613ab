// Batches of rows: decoding the messages of a list, of one message's
// repeated field or of a length-delimited stream a batch at a time, and the
// scan of a stream's frames that says where each batch starts. Calls
// framing.cpp and the ground floor.
#include "frames.h"

// ---- batch decode ------------------------------------------------------------------

enum { kInterruptMask = 4095 };

// Whether msg holds unknown fields and nothing else.
static bool only_unknown(const upb_DefPool* pool, const upb_Message* msg,
                         const upb_MessageDef* m) {
  size_t len = 0;
  upb_Message_GetUnknown(msg, &len);
  if (len == 0) return false;
  const upb_FieldDef* f;
  upb_MessageValue value;
  size_t iter = kUpb_Message_Begin;
  return !upb_Message_Next(msg, m, pool, &f, &value, &iter);
}

// Decodes len bytes into a new message of type m; the error name, or NULL.
static const char* decode_one(batch* b, const upb_MessageDef* m, const char* data,
                              size_t len, upb_Message** out) {
  // upb's decoder keeps offsets in ints: larger input is refused unread.
  if (len > kMaxMessageBytes) return "message_too_large";
  upb_Message* msg = upb_Message_New(m, b->budget->arena);
  if (msg == NULL) return b->budget->limit_hit ? "arena_limit" : "out_of_memory";
  upb_DecodeStatus status =
      upb_Decode(data, len, msg, upb_MessageDef_MiniTable(m),
                 upb_DefPool_ExtensionRegistry(b->pool), b->decode_options,
                 b->budget->arena);
  *out = msg;
  if (status == kUpb_DecodeStatus_BadUtf8) {
    b->field = vtl_bad_utf8_field(b->pool, m, data, len, (int)((unsigned)b->decode_options >> 16));
  }
  return vtl_decode_status_error(status, b->budget);
}

// One message whose repeated message field holds the rows: they are all in
// that message, so they are found at once.
const upb_Message** collect_field(batch* b, SEXP field_option, double max_rows) {
  if (TYPEOF(field_option) != STRSXP || XLENGTH(field_option) < 1 ||
      STRING_ELT(field_option, 0) == NA_STRING) {
    vtl_internal_error("decode option 'field' must be a character string");
  }
  const char* name = vtl_name_utf8(STRING_ELT(field_option, 0));
  const upb_MessageDef* outer = b->row_type;
  const upb_FieldDef* f =
      name != NULL ? upb_MessageDef_FindFieldByNameWithSize(outer, name, strlen(name)) : NULL;
  if (f == NULL || !upb_FieldDef_IsRepeated(f) || upb_FieldDef_IsMap(f) ||
      upb_FieldDef_CType(f) != kUpb_CType_Message) {
    b->error = "bad_field";
    return NULL;
  }
  upb_Message* msg = NULL;
  b->error = decode_one(b, outer, (const char*)b->bytes, b->size, &msg);
  if (b->error != NULL) {
    b->index = 1;
    return NULL;
  }
  const upb_Array* array = upb_Message_Get(msg, f).array_val;
  size_t count = array ? upb_Array_Size(array) : 0;
  if ((double)count > max_rows) {
    b->error = "max_rows";
    return NULL;
  }
  if (count > (size_t)INT_MAX) {
    b->error = "frame_too_long";
    b->field = upb_FieldDef_FullName(f);
    return NULL;
  }
  const upb_Message** rows = (const upb_Message**)R_alloc(count + 1, sizeof(void*));
  b->row_type = upb_FieldDef_MessageSubDef(f);
  for (size_t k = 0; k < count; k++) {
    rows[k] = upb_Array_Get(array, k).msg_val;
    if (only_unknown(b->pool, rows[k], b->row_type)) b->unknown_rows += 1;
  }
  b->count = (int64_t)count;
  return rows;
}

// Walks a length-delimited stream from byte `start` until chunk_rows rows
// or the first frame that is not all there, once, noting where each batch
// starts. The rows counted are those before the first fault of the
// framing, which is kept in b->error for after their decoding. Bytes
// consumed count from `start`.
void scan_stream(batch* b, size_t start, double max_size, double max_rows,
                        double chunk_rows, const scan_release* release) {
  const unsigned char* bytes = b->bytes;
  size_t end = b->size;
  // Every frame takes a byte at least: a bound on the batches to note.
  double most = (double)(end - start);
  if (chunk_rows < most) most = chunk_rows;
  if ((double)INT_MAX < most) most = (double)INT_MAX;
  b->batch_starts = (size_t*)R_alloc((size_t)(most / (double)b->batch_rows) + 2, sizeof(size_t));
  b->batch_bytes = 0;
  size_t offset = start;
  int64_t rows = 0;
  size_t batches = 0;
  R_xlen_t batch_left = 0;  // rows until the next batch starts
  const size_t release_step = (size_t)2 << 20;
  size_t release_at = start + release_step;
  // The longest payload the quick steps take: a one-byte prefix's, within
  // max_size (-1: none).
  const int quick_max_size = max_size >= 127 ? 127 : max_size >= 0 ? (int)max_size : -1;
  // A data frame holds at most INT_MAX rows; the rest waits for a later call.
  while (offset < end && (double)rows < chunk_rows && rows < INT_MAX) {
    if ((rows & kInterruptMask) == kInterruptMask) R_CheckUserInterrupt();
    if (batch_left == 0) {
      if (batches > 0 && offset - b->batch_starts[batches - 1] > b->batch_bytes) {
        b->batch_bytes = offset - b->batch_starts[batches - 1];
      }
      b->batch_starts[batches++] = offset;
      batch_left = b->batch_rows;
      if (release != NULL && offset >= release_at) {
        if ((double)rows * release->row_bytes < (double)(offset - start)) {
          release->give_back(release->data, offset);
        }
        release_at = offset + release_step;
      }
    }
    // The common frames, many at a time: a one-byte prefix and the whole
    // payload, within every limit; the first that is not goes the general
    // way below. They stop at the batch's end, at the limits of rows, and
    // where the next interrupt check falls.
    double room = max_rows - (double)rows;
    if (chunk_rows - (double)rows < room) room = chunk_rows - (double)rows;
    if ((double)(INT_MAX - rows) < room) room = (double)(INT_MAX - rows);
    R_xlen_t quick = batch_left;
    if (room < (double)quick) quick = room > 0 ? (R_xlen_t)room : 0;
    int64_t to_check = kInterruptMask - (rows & kInterruptMask);
    if (to_check > 0 && to_check < quick) quick = (R_xlen_t)to_check;
    R_xlen_t taken = 0;
    while (taken < quick && offset < end && (int)bytes[offset] <= quick_max_size &&
           bytes[offset] < end - offset) {
      offset += (size_t)1 + bytes[offset];
      taken++;
    }
    if (taken > 0) {
      rows += taken;
      batch_left -= taken;
      continue;
    }
    batch_left--;
    size_t payload = offset;
    uint64_t length = 0;
    frame_status status = frame_next(bytes, end, &payload, &length);
    if (status == FRAME_INCOMPLETE) break;
    if (status == FRAME_MALFORMED) {
      b->error = "malformed";
      b->index = (double)rows + 1;
      break;
    }
    if ((double)length > max_size || length > kMaxMessageBytes) {
      b->error = (double)length > max_size ? "max_size" : "message_too_large";
      b->index = (double)rows + 1;
      break;
    }
    if (length > end - payload) break;
    if ((double)rows + 1 > max_rows) {
      b->error = "max_rows";
      break;
    }
    rows++;
    offset = payload + (size_t)length;
  }
  if (rows > 0 && offset - b->batch_starts[(rows - 1) / b->batch_rows] > b->batch_bytes) {
    b->batch_bytes = offset - b->batch_starts[(rows - 1) / b->batch_rows];
  }
  b->count = rows;
  b->consumed = (double)(offset - start);
  b->scanned_end = offset;
}

// Reads again the length prefix of a scanned frame at *at: false when the
// frame is no longer what the scan found whole within the input (a file
// rewritten under the read), so that nothing is read past the input's end.
bool frame_again(const batch* b, size_t* at, uint64_t* length) {
  return frame_next(b->bytes, b->size, at, length) == FRAME_COMPLETE &&
         *length <= b->size - *at;
}

// Where the scanned batch whose rows start at row `from` ends: the next
// batch's first byte, or the end of the scanned rows.
size_t batch_end(const batch* b, R_xlen_t from) {
  R_xlen_t next = from / b->batch_rows + 1;
  return next * b->batch_rows < b->count ? b->batch_starts[next] : b->scanned_end;
}

// The first byte of row `row` (its length prefix) in a scanned stream.
size_t row_start(const batch* b, int64_t row) {
  size_t at = b->batch_starts[row / b->batch_rows];
  for (int64_t k = row / b->batch_rows * b->batch_rows; k < row; k++) {
    uint64_t length = 0;
    if (!frame_again(b, &at, &length)) break;
    at += (size_t)length;
  }
  return at;
}

// Decodes rows from .. from + k - 1 into rows: the list's elements, or the
// stream's payloads (payloads[i] up to ends[i]). Under "skip", a row that
// fails is noted in b->failures and left NULL.
const char* decode_rows(batch* b, int mode, R_xlen_t from, R_xlen_t k,
                               const size_t* payloads, const size_t* ends,
                               const upb_Message** rows, R_xlen_t* failed) {
  for (R_xlen_t i = 0; i < k; i++) {
    const char* payload;
    size_t len;
    if (mode == 0) {
      SEXP element = VECTOR_ELT(b->list, from + i);
      payload = (const char*)RAW(element);
      len = (size_t)XLENGTH(element);
    } else {
      payload = (const char*)b->bytes + payloads[i];
      len = ends[i] - payloads[i];
    }
    upb_Message* msg = NULL;
    const char* error = decode_one(b, b->row_type, payload, len, &msg);
    if (error != NULL && b->skip && skippable_error(error)) {
      b->failures[b->nfailures++] = {from + i, error, b->field};
      b->field = NULL;
      rows[i] = NULL;
      continue;
    }
    if (error != NULL) {
      *failed = from + i;
      return error;
    }
    if (only_unknown(b->pool, msg, b->row_type)) b->unknown_rows += 1;
    rows[i] = msg;
  }
  return NULL;
}

bool skippable_error(const char* error) {
  return strcmp(error, "arena_limit") != 0 && strcmp(error, "out_of_memory") != 0 &&
         strcmp(error, "input_changed") != 0;
}

void skip_row(skipped_rows* skips, R_xlen_t rows, R_xlen_t row, double offset,
              const char* error, const char* field) {
  if (skips->marked == NULL) {
    skips->marked = (unsigned char*)R_alloc((size_t)rows + 1, 1);
    memset(skips->marked, 0, (size_t)rows + 1);
  }
  if (skips->marked[row]) return;
  skips->marked[row] = 1;
  if (skips->count == skips->capacity) {
    R_xlen_t capacity = skips->capacity == 0 ? 64 : 2 * skips->capacity;
    row_failure* items = (row_failure*)R_alloc((size_t)capacity, sizeof(row_failure));
    double* offsets = (double*)R_alloc((size_t)capacity, sizeof(double));
    if (skips->count > 0) {
      memcpy(items, skips->items, (size_t)skips->count * sizeof(row_failure));
      memcpy(offsets, skips->offsets, (size_t)skips->count * sizeof(double));
    }
    skips->items = items;
    skips->offsets = offsets;
    skips->capacity = capacity;
  }
  skips->items[skips->count] = {row, error, field};
  skips->offsets[skips->count] = offset;
  skips->count++;
}
