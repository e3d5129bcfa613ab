/* Floor for the per-call benchmarks (bench/calls.R): .Call routines that
 * build the same R value as pb_decode() from the same bytes, and write the
 * same bytes as pb_encode() from the same R value, without upb, for the
 * fixed bench schemas (tutorial.Person, tutorial.AddressBook, bench.Flat).
 *
 *   floor_decode_person(raw)  floor_encode_person(list)
 *   floor_decode_book(raw)    floor_encode_book(list)
 *   floor_decode_flat(raw)    floor_encode_flat(list)
 *
 * What remains is the work no decoder through R can avoid: reading the wire
 * format, allocating the R vectors and making (hashing) a CHARSXP per string;
 * for encoding, finding the list elements by name and writing the bytes.
 * Everything that every value of a type shares (names vectors for each set
 * of present fields, enum levels, class and tzone vectors, field-name
 * CHARSXPs) is made once and kept, and the encode buffer is kept between
 * calls, so the floor is as low as such a routine gets. It trusts its input
 * (the bench's own messages): no UTF-8 check, no depth limit, and errors only
 * on what it cannot parse. Built by bench/calls.R with R CMD SHLIB; never
 * part of the package. */
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <R.h>
#include <Rinternals.h>

/* ---- shared R objects, made once ---- */

/* A message shape: its R field names (in field-number order, as pb_decode
 * lists them) and a names vector for each set of present fields. */
typedef struct {
  const char* names[6];
  int count;
  /* Made once by shape_init and preserved. find_fields compares these pointers with a list's own
     name objects before it falls back to comparing text. */
  SEXP chars[6];
  /* Bit k of the index stands for names[k], so six fields need 2^6 = 64 slots. A slot stays NULL
     until shape_names first meets that set of fields. */
  SEXP by_mask[64];
} shape;

/* The order of the names fixes both the bit of each field in a mask and its slot in find_fields.
   The members not listed start as NULL, which the lazy set-up reads as "not made yet". */
static shape person_shape = {{"name", "id", "email", "phones", "last_updated", "tags"}, 6};
static shape phone_shape = {{"number", "type"}, 2};
static shape book_shape = {{"people"}, 1};
static shape flat_shape = {{"id", "value", "label", "kind", "flag", "count"}, 6};

/* R's collector does not look into C statics, so an object held only by one must be preserved or
   it would be freed at a later allocation. */
static SEXP keep(SEXP x) {
  R_PreserveObject(x);
  return x;
}

static void shape_init(shape* s) {
  if (s->chars[0] != NULL) return;
  for (int k = 0; k < s->count; k++) s->chars[k] = keep(Rf_mkCharCE(s->names[k], CE_UTF8));
}

/* Mask 5 of person_shape has bits 0 and 2 set, so n is 2 and the names are "name" and "email".
   Later lists with the same fields get this same vector, and mask 0 gives an empty one. */
static SEXP shape_names(shape* s, unsigned mask) {
  if (s->by_mask[mask] != NULL) return s->by_mask[mask];
  int n = 0;
  for (int k = 0; k < s->count; k++) n += (mask >> k) & 1;
  SEXP names = keep(Rf_allocVector(STRSXP, n));
  for (int k = 0, i = 0; k < s->count; k++) {
    if ((mask >> k) & 1) SET_STRING_ELT(names, i++, s->chars[k]);
  }
  s->by_mask[mask] = names;
  return names;
}

static SEXP factor_class, phone_levels, kind_levels, time_class, time_zone, tzone_symbol;

/* The vector is preserved before it is filled, because each Rf_mkCharCE may start a collection. */
static SEXP strings(int n, const char* const* values) {
  SEXP out = keep(Rf_allocVector(STRSXP, n));
  for (int k = 0; k < n; k++) SET_STRING_ELT(out, k, Rf_mkCharCE(values[k], CE_UTF8));
  return out;
}

static void shared_init(void) {
  /* factor_class doubles as the mark that the set-up has run. Each exported routine calls this
     first, since the shapes and shared vectors are used without a check later on. */
  if (factor_class != NULL) return;
  shape_init(&person_shape);
  shape_init(&phone_shape);
  shape_init(&book_shape);
  shape_init(&flat_shape);
  static const char* const factor[] = {"factor"};
  static const char* const phone[] = {"MOBILE", "HOME", "WORK"};
  static const char* const kind[] = {"KIND_UNSPECIFIED", "KIND_CLICK", "KIND_VIEW", "KIND_BUY"};
  static const char* const posixct[] = {"POSIXct", "POSIXt"};
  static const char* const utc[] = {"UTC"};
  factor_class = strings(1, factor);
  phone_levels = strings(3, phone);
  kind_levels = strings(4, kind);
  time_class = strings(2, posixct);
  time_zone = strings(1, utc);
  /* Symbols are never collected, so this one needs no keep(). */
  tzone_symbol = Rf_install("tzone");
}

/* ---- reading the wire format ---- */

typedef struct {
  /* The unread bytes are those from p up to, but not including, end. Nothing is copied: both
     pointers lead into the caller's raw vector. */
  const uint8_t* p;
  const uint8_t* end;
} reader;

typedef struct {
  /* Points into the message and has no terminating NUL, so len must go along with it everywhere. */
  const char* data;
  int len;
} slice;

/* Rf_error jumps back to R and does not return, so callers go on without testing for failure. */
static void malformed(void) { Rf_error("floor: not a bench message"); }

/* Seven bits per byte, lowest group first: 0x96 0x01 gives 0x16 + (1 << 7) = 150. The shift runs
   from 0 to 63, which allows ten bytes; a tenth byte that still asks for more is malformed. */
static uint64_t read_varint(reader* r) {
  uint64_t value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (r->p >= r->end) malformed();
    uint8_t byte = *r->p++;
    value |= (uint64_t)(byte & 0x7F) << shift;
    if (!(byte & 0x80)) return value;
  }
  malformed();
  return 0;
}

static slice read_slice(reader* r) {
  uint64_t len = read_varint(r);
  /* Compared as a 64-bit count before p moves, so that an oversized length cannot carry the
     pointer past end. */
  if (len > (uint64_t)(r->end - r->p)) malformed();
  slice s = {(const char*)r->p, (int)len};
  r->p += len;
  return s;
}

/* Limits a nested message to its own payload: a field inside it that claims more bytes fails
   instead of reading into the next field. */
static reader sub_reader(slice s) {
  reader r = {(const uint8_t*)s.data, (const uint8_t*)s.data + s.len};
  return r;
}

/* Steps over a field whose tag has been read already. Wire types 0, 1, 2 and 5 are a varint, eight
   bytes, a length-prefixed payload and four bytes; the group types 3 and 4 are refused. */
static void skip_field(reader* r, int wire_type) {
  switch (wire_type) {
    case 0: read_varint(r); break;
    case 1: if (r->end - r->p < 8) malformed(); r->p += 8; break;
    case 2: read_slice(r); break;
    case 5: if (r->end - r->p < 4) malformed(); r->p += 4; break;
    default: malformed();
  }
}

static SEXP make_string(slice s) {
  return Rf_ScalarString(Rf_mkCharLenCE(s.data, s.len, CE_UTF8));
}

/* n must be the number of bits set in mask, as the names vector has that length. The result is
   unprotected on return, so the caller has to protect it before it allocates again. */
static SEXP named_list(shape* s, unsigned mask, int n) {
  SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
  Rf_setAttrib(out, R_NamesSymbol, shape_names(s, mask));
  UNPROTECT(1);
  return out;
}

/* code counts from 1, as R factors do, so callers pass the enum number plus one. */
static SEXP make_factor(int code, SEXP levels) {
  SEXP out = PROTECT(Rf_ScalarInteger(code));
  Rf_setAttrib(out, R_LevelsSymbol, levels);
  Rf_setAttrib(out, R_ClassSymbol, factor_class);
  UNPROTECT(1);
  return out;
}

/* ---- tutorial.Person and tutorial.AddressBook ---- */

static SEXP phone_value(slice bytes) {
  slice number = {NULL, 0};
  uint64_t type = 0;
  reader r = sub_reader(bytes);
  while (r.p < r.end) {
    uint64_t tag = read_varint(&r);
    /* A tag is the field number times 8 plus the wire type: 0x0a is field 1 with a length prefix,
       0x10 is field 2 as a varint. A repeated field overwrites the earlier value, so the last one
       wins. */
    if (tag == 0x0a) number = read_slice(&r);
    else if (tag == 0x10) type = read_varint(&r);
    else skip_field(&r, (int)(tag & 7));
  }
  /* phone_levels has three entries, so a larger number would give a factor code without a level. */
  if (type > 2) malformed();
  /* Default values count as absent. With no number and type 2 the mask is 2, and the list has one
     element, "type", with code 3, "WORK". */
  unsigned mask = (number.len > 0) | (type != 0) << 1;
  SEXP out = PROTECT(named_list(&phone_shape, mask, (number.len > 0) + (type != 0)));
  int i = 0;
  if (number.len > 0) SET_VECTOR_ELT(out, i++, make_string(number));
  if (type != 0) SET_VECTOR_ELT(out, i, make_factor((int)type + 1, phone_levels));
  UNPROTECT(1);
  return out;
}

/* Fields that are missing stay 0, so an empty payload gives the epoch. Nanoseconds of 123456789
   become 123457 microseconds, that is 0.123457 added to the seconds. */
static SEXP time_value(slice bytes) {
  int64_t seconds = 0;
  int32_t nanos = 0;
  reader r = sub_reader(bytes);
  while (r.p < r.end) {
    uint64_t tag = read_varint(&r);
    if (tag == 0x08) seconds = (int64_t)read_varint(&r);
    else if (tag == 0x10) nanos = (int32_t)read_varint(&r);
    else skip_field(&r, (int)(tag & 7));
  }
  /* Microseconds, as pb_decode keeps them. */
  SEXP out = PROTECT(Rf_ScalarReal(nearbyint(nanos / 1000.0) / 1e6 + (double)seconds));
  Rf_setAttrib(out, R_ClassSymbol, time_class);
  Rf_setAttrib(out, tzone_symbol, time_zone);
  UNPROTECT(1);
  return out;
}

typedef struct {
  slice key, value;
  /* Position in the message. qsort need not be stable, so this breaks ties and keeps repeated keys
     in the order they arrived. */
  int order;
} tag_entry;

static int compare_entries(const void* pa, const void* pb) {
  const tag_entry* a = (const tag_entry*)pa;
  const tag_entry* b = (const tag_entry*)pb;
  /* Compares the bytes both keys have, then the lengths, so "a" sorts before "ab". */
  int n = a->key.len < b->key.len ? a->key.len : b->key.len;
  int c = memcmp(a->key.data, b->key.data, (size_t)n);
  if (c != 0) return c;
  if (a->key.len != b->key.len) return a->key.len < b->key.len ? -1 : 1;
  return a->order - b->order;
}

/* The map as a named character vector sorted by key; of repeated keys the
 * last one wins, as in a parsed map. */
static SEXP tags_value(const uint8_t* p, const uint8_t* end, int count) {
  tag_entry small[16];
  const void* vmax = vmaxget();
  /* count must cover every 0x32 field in the range; person_value has just counted them. Up to 16
     entries stay on the stack, and more go to R_alloc memory, which vmaxset gives back below. */
  tag_entry* entries = count <= 16 ? small : (tag_entry*)R_alloc((size_t)count, sizeof(tag_entry));
  reader r = {p, end};
  int n = 0;
  while (r.p < r.end) {
    uint64_t tag = read_varint(&r);
    if (tag != 0x32) {
      skip_field(&r, (int)(tag & 7));
      continue;
    }
    reader entry = sub_reader(read_slice(&r));
    tag_entry* e = &entries[n];
    /* An entry may leave out its key or value, which then reads as an empty string. Pointing at ""
       rather than NULL gives memcmp and Rf_mkCharLenCE a valid address. */
    e->key.data = e->value.data = "";
    e->key.len = e->value.len = 0;
    e->order = n++;
    while (entry.p < entry.end) {
      uint64_t t = read_varint(&entry);
      if (t == 0x0a) e->key = read_slice(&entry);
      else if (t == 0x12) e->value = read_slice(&entry);
      else skip_field(&entry, (int)(t & 7));
    }
  }
  if (n > 1) qsort(entries, (size_t)n, sizeof(tag_entry), compare_entries);
  /* Equal keys are neighbours now, and an entry is dropped when the next has the same key. For a,
     b, b the first and third stay and kept ends at 2. As kept never passes k, no unread entry is
     overwritten. */
  int kept = 0;
  for (int k = 0; k < n; k++) {
    if (k + 1 < n && entries[k].key.len == entries[k + 1].key.len &&
        memcmp(entries[k].key.data, entries[k + 1].key.data, (size_t)entries[k].key.len) == 0) {
      continue;
    }
    entries[kept++] = entries[k];
  }
  SEXP values = PROTECT(Rf_allocVector(STRSXP, kept));
  SEXP keys = PROTECT(Rf_allocVector(STRSXP, kept));
  for (int k = 0; k < kept; k++) {
    SET_STRING_ELT(keys, k, Rf_mkCharLenCE(entries[k].key.data, entries[k].key.len, CE_UTF8));
    SET_STRING_ELT(values, k, Rf_mkCharLenCE(entries[k].value.data, entries[k].value.len, CE_UTF8));
  }
  Rf_setAttrib(values, R_NamesSymbol, keys);
  vmaxset(vmax);
  UNPROTECT(2);
  return values;
}

/* Works in two passes: the first remembers the single fields and counts phones and tags, so that
   each vector can be allocated at its final length; the later ones read the repeated fields again
   and fill them. */
static SEXP person_value(slice bytes) {
  slice name = {NULL, 0}, email = {NULL, 0}, time = {NULL, 0};
  int32_t id = 0;
  int phones = 0, tags = 0, has_time = 0;
  reader r = sub_reader(bytes);
  while (r.p < r.end) {
    uint64_t tag = read_varint(&r);
    switch (tag) {
      case 0x0a: name = read_slice(&r); break;
      case 0x10: id = (int32_t)read_varint(&r); break;
      case 0x1a: email = read_slice(&r); break;
      case 0x22: read_slice(&r); phones++; break;
      /* Presence is a flag of its own, because an empty sub-message is still a present field. */
      case 0x2a: time = read_slice(&r); has_time = 1; break;
      case 0x32: read_slice(&r); tags++; break;
      default: skip_field(&r, (int)(tag & 7));
    }
  }
  unsigned mask = (name.len > 0) | (id != 0) << 1 | (email.len > 0) << 2 | (phones > 0) << 3 |
                  has_time << 4 | (tags > 0) << 5;
  int n = 0;
  for (int k = 0; k < 6; k++) n += (mask >> k) & 1;
  SEXP out = PROTECT(named_list(&person_shape, mask, n));
  int i = 0;
  if (name.len > 0) SET_VECTOR_ELT(out, i++, make_string(name));
  if (id != 0) SET_VECTOR_ELT(out, i++, Rf_ScalarInteger(id));
  if (email.len > 0) SET_VECTOR_ELT(out, i++, make_string(email));
  if (phones > 0) {
    SEXP list = Rf_allocVector(VECSXP, phones);
    /* Stored in the protected parent before it is filled, so the allocations in phone_value cannot
       free it. */
    SET_VECTOR_ELT(out, i++, list);
    reader again = sub_reader(bytes);
    int k = 0;
    while (again.p < again.end) {
      uint64_t tag = read_varint(&again);
      if (tag == 0x22) SET_VECTOR_ELT(list, k++, phone_value(read_slice(&again)));
      else skip_field(&again, (int)(tag & 7));
    }
  }
  if (has_time) SET_VECTOR_ELT(out, i++, time_value(time));
  if (tags > 0) {
    SET_VECTOR_ELT(out, i++, tags_value((const uint8_t*)bytes.data,
                                        (const uint8_t*)bytes.data + bytes.len, tags));
  }
  UNPROTECT(1);
  return out;
}

static slice raw_slice(SEXP x) {
  if (TYPEOF(x) != RAWSXP) Rf_error("floor: a raw vector is needed");
  slice s = {(const char*)RAW(x), (int)XLENGTH(x)};
  return s;
}

SEXP floor_decode_person(SEXP bytes) {
  shared_init();
  return person_value(raw_slice(bytes));
}

SEXP floor_decode_book(SEXP bytes) {
  shared_init();
  slice all = raw_slice(bytes);
  reader r = sub_reader(all);
  int people = 0;
  while (r.p < r.end) {
    uint64_t tag = read_varint(&r);
    /* The entry is only counted here; skip_field then steps over its payload, since 0x0a has wire
       type 2. */
    if (tag == 0x0a) people++;
    skip_field(&r, (int)(tag & 7));
  }
  /* The comparison serves as both mask and length: an empty book is an empty list without a
     "people" element. */
  SEXP out = PROTECT(named_list(&book_shape, people > 0, people > 0));
  if (people > 0) {
    SEXP list = Rf_allocVector(VECSXP, people);
    SET_VECTOR_ELT(out, 0, list);
    reader again = sub_reader(all);
    int k = 0;
    while (again.p < again.end) {
      uint64_t tag = read_varint(&again);
      if (tag == 0x0a) SET_VECTOR_ELT(list, k++, person_value(read_slice(&again)));
      else skip_field(&again, (int)(tag & 7));
    }
  }
  UNPROTECT(1);
  return out;
}

/* ---- bench.Flat ---- */

SEXP floor_decode_flat(SEXP bytes) {
  shared_init();
  int64_t id = 0;
  double value = 0;
  slice label = {NULL, 0};
  uint64_t kind = 0, flag = 0;
  int32_t count = 0;
  reader r = sub_reader(raw_slice(bytes));
  while (r.p < r.end) {
    uint64_t tag = read_varint(&r);
    switch (tag) {
      case 0x08: id = (int64_t)read_varint(&r); break;
      case 0x11:
        if (r.end - r.p < 8) malformed();
        memcpy(&value, r.p, 8);  /* little-endian hosts only, as the bench runs */
        r.p += 8;
        break;
      case 0x1a: label = read_slice(&r); break;
      case 0x20: kind = read_varint(&r); break;
      case 0x28: flag = read_varint(&r); break;
      case 0x30: count = (int32_t)read_varint(&r); break;
      default: skip_field(&r, (int)(tag & 7));
    }
  }
  if (kind > 3) malformed();
  /* The bits follow the order of flat_shape, and the elements below are stored in that order too.
     i moves on only for a present field, which keeps values and names in step. */
  unsigned mask = (id != 0) | (value != 0) << 1 | (label.len > 0) << 2 | (kind != 0) << 3 |
                  (flag != 0) << 4 | (count != 0) << 5;
  int n = 0;
  for (int k = 0; k < 6; k++) n += (mask >> k) & 1;
  SEXP out = PROTECT(named_list(&flat_shape, mask, n));
  int i = 0;
  /* The id becomes a plain double, which holds whole numbers exactly up to 2^53. */
  if (id != 0) SET_VECTOR_ELT(out, i++, Rf_ScalarReal((double)id));
  if (value != 0) SET_VECTOR_ELT(out, i++, Rf_ScalarReal(value));
  if (label.len > 0) SET_VECTOR_ELT(out, i++, make_string(label));
  if (kind != 0) SET_VECTOR_ELT(out, i++, make_factor((int)kind + 1, kind_levels));
  if (flag != 0) SET_VECTOR_ELT(out, i++, Rf_ScalarLogical(TRUE));
  if (count != 0) SET_VECTOR_ELT(out, i, Rf_ScalarInteger(count));
  UNPROTECT(1);
  return out;
}

/* ---- writing the wire format ---- */

/* One buffer kept between calls, as an encoder that keeps its memory. */
static uint8_t* out_data;
/* out_len is both the bytes written and the next write position. Each encode routine sets it to 0
   and leaves out_cap alone, so later calls reuse the memory. */
static size_t out_len, out_cap;

/* Doubles from 4096: with 4090 bytes written and 10 more wanted, the capacity becomes 8192. The
   buffer may move, so positions are kept across calls as offsets, not pointers. */
static void reserve(size_t more) {
  if (out_len + more <= out_cap) return;
  size_t cap = out_cap ? out_cap : 4096;
  while (cap < out_len + more) cap *= 2;
  uint8_t* grown = (uint8_t*)realloc(out_data, cap);
  if (grown == NULL) Rf_error("floor: out of memory");
  out_data = grown;
  out_cap = cap;
}

static void put_varint(uint64_t v) {
  /* Ten bytes is the longest varint of a 64-bit value. As an example, 300 is written as 0xAC 0x02. */
  reserve(10);
  while (v >= 0x80) {
    out_data[out_len++] = (uint8_t)(v | 0x80);
    v >>= 7;
  }
  out_data[out_len++] = (uint8_t)v;
}

/* Writes the field even when len is 0, which map entries rely on; put_string leaves out empty
   strings itself. */
static void put_bytes(uint64_t tag, const char* data, size_t len) {
  put_varint(tag);
  put_varint(len);
  reserve(len);
  memcpy(out_data + out_len, data, len);
  out_len += len;
}

/* A sub-message is written after room for the longest length prefix, then
 * moved down behind its real prefix. */
static size_t begin_sub(uint64_t tag) {
  put_varint(tag);
  reserve(5);
  out_len += 5;
  /* The offset of the body, to be handed to end_sub. Nested sub-messages must be closed innermost
     first, because end_sub takes everything from here to out_len as the body. */
  return out_len;
}

static void end_sub(size_t body) {
  size_t len = out_len - body;
  uint8_t prefix[10];
  int n = 0;
  uint64_t v = len;
  while (v >= 0x80) {
    prefix[n++] = (uint8_t)(v | 0x80);
    v >>= 7;
  }
  prefix[n++] = (uint8_t)v;
  /* A body of 3 bytes has a one-byte prefix, so it moves down by 4. The prefix is written into the
     reserved gap, before the move; source and target of the move can overlap, hence memmove. */
  memcpy(out_data + body - 5, prefix, (size_t)n);
  memmove(out_data + body - 5 + n, out_data + body, len);
  out_len = body - 5 + n + len;
}

/* The elements of list for the shape's fields, found by name. */
static void find_fields(shape* s, SEXP list, SEXP* slots) {
  /* A C NULL marks a field the list does not have. The slots borrow their values from the list,
     and of a repeated name the last element is used. */
  for (int k = 0; k < s->count; k++) slots[k] = NULL;
  if (TYPEOF(list) != VECSXP) Rf_error("floor: a list is needed");
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  R_xlen_t n = XLENGTH(list);
  for (R_xlen_t i = 0; i < n; i++) {
    SEXP name = STRING_ELT(names, i);
    int k = 0;
    while (k < s->count && s->chars[k] != name) k++;
    /* R caches its strings, so the pointer test nearly always settles it. The text comparison is
       for a name with the same bytes but another encoding mark. */
    if (k == s->count) {
      for (k = 0; k < s->count && strcmp(CHAR(name), s->names[k]) != 0; k++) {
      }
    }
    if (k == s->count) Rf_error("floor: unknown field %s", CHAR(name));
    slots[k] = VECTOR_ELT(list, i);
  }
}

static void put_string(uint64_t tag, SEXP x) {
  if (x == NULL) return;
  SEXP s = STRING_ELT(x, 0);
  if (s == NA_STRING) Rf_error("floor: NA string");
  if (LENGTH(s) > 0) put_bytes(tag, CHAR(s), (size_t)LENGTH(s));
}

/* Accepts a number typed as 5 or as 5L; logical vectors share the storage of integer ones. */
static int64_t whole_number(SEXP x) {
  return TYPEOF(x) == INTSXP || TYPEOF(x) == LGLSXP ? (int64_t)INTEGER(x)[0]
                                                    : (int64_t)REAL(x)[0];
}

static void put_phone(SEXP phone) {
  SEXP slots[2];
  find_fields(&phone_shape, phone, slots);
  size_t body = begin_sub(0x22);
  put_string(0x0a, slots[0]);
  /* Code 1 is enum number 0, the default, and is not written. "WORK" has code 3 and goes out as 2. */
  if (slots[1] != NULL && INTEGER(slots[1])[0] != 1) {
    put_varint(0x10);  /* the level's position is the enum number in this schema */
    put_varint((uint64_t)(INTEGER(slots[1])[0] - 1));
  }
  end_sub(body);
}

static SEXP sort_keys;  /* the keys qsort compares; set right before it */

static int compare_keys(const void* pa, const void* pb) {
  SEXP a = STRING_ELT(sort_keys, *(const int*)pa), b = STRING_ELT(sort_keys, *(const int*)pb);
  int n = LENGTH(a) < LENGTH(b) ? LENGTH(a) : LENGTH(b);
  int c = memcmp(CHAR(a), CHAR(b), (size_t)n);
  return c != 0 ? c : LENGTH(a) - LENGTH(b);
}

static void put_person_fields(SEXP person) {
  SEXP slots[6];
  find_fields(&person_shape, person, slots);
  put_string(0x0a, slots[0]);
  if (slots[1] != NULL) {
    int32_t id = (int32_t)whole_number(slots[1]);
    if (id != 0) {
      put_varint(0x10);
      /* Widened with its sign first, as the wire format wants for an int32: a negative id takes
         ten bytes. */
      put_varint((uint64_t)(int64_t)id);
    }
  }
  put_string(0x1a, slots[2]);
  if (slots[3] != NULL) {
    for (R_xlen_t k = 0; k < XLENGTH(slots[3]); k++) put_phone(VECTOR_ELT(slots[3], k));
  }
  if (slots[4] != NULL) {
    double value = REAL(slots[4])[0];
    /* Rounding down keeps the fraction from being negative: -1.5 gives -2 seconds and 500000000
       nanoseconds. */
    double seconds = floor(value);
    double nanos = nearbyint((value - seconds) * 1e6) * 1000;
    /* Opened even when both parts are zero, so that the epoch is still written as a present, empty
       sub-message. */
    size_t time = begin_sub(0x2a);
    if (seconds != 0) {
      put_varint(0x08);
      put_varint((uint64_t)(int64_t)seconds);
    }
    if (nanos != 0) {
      put_varint(0x10);
      put_varint((uint64_t)(int64_t)nanos);
    }
    end_sub(time);
  }
  if (slots[5] != NULL) {
    /* Sorted by key, as a deterministic encoding writes a map. */
    SEXP keys = Rf_getAttrib(slots[5], R_NamesSymbol);
    int n = LENGTH(slots[5]);
    int small[16];
    const void* vmax = vmaxget();
    int* order = n <= 16 ? small : (int*)R_alloc((size_t)n, sizeof(int));
    /* Positions are sorted instead of the strings, so one order serves both keys and values and
       the R vector stays as it is. */
    for (int k = 0; k < n; k++) order[k] = k;
    sort_keys = keys;
    if (n > 1) qsort(order, (size_t)n, sizeof(int), compare_keys);
    for (int k = 0; k < n; k++) {
      size_t entry = begin_sub(0x32);
      SEXP key = STRING_ELT(keys, order[k]), value = STRING_ELT(slots[5], order[k]);
      put_bytes(0x0a, CHAR(key), (size_t)LENGTH(key));
      put_bytes(0x12, CHAR(value), (size_t)LENGTH(value));
      end_sub(entry);
    }
    vmaxset(vmax);
  }
}

static void put_person(SEXP person) {
  size_t body = begin_sub(0x0a);
  put_person_fields(person);
  end_sub(body);
}

/* Copies the bytes into a new raw vector, because the next call overwrites the buffer. */
static SEXP written(void) {
  SEXP out = Rf_allocVector(RAWSXP, (R_xlen_t)out_len);
  if (out_len > 0) memcpy(RAW(out), out_data, out_len);
  return out;
}

SEXP floor_encode_person(SEXP person) {
  shared_init();
  /* Also discards what a call that ended in an R error may have left half written. */
  out_len = 0;
  put_person_fields(person);
  return written();
}

SEXP floor_encode_book(SEXP book) {
  shared_init();
  SEXP slots[1];
  find_fields(&book_shape, book, slots);
  out_len = 0;
  if (slots[0] != NULL) {
    for (R_xlen_t k = 0; k < XLENGTH(slots[0]); k++) put_person(VECTOR_ELT(slots[0], k));
  }
  return written();
}

SEXP floor_encode_flat(SEXP flat) {
  shared_init();
  SEXP slots[6];
  find_fields(&flat_shape, flat, slots);
  out_len = 0;
  if (slots[0] != NULL) {
    int64_t id = whole_number(slots[0]);
    if (id != 0) {
      put_varint(0x08);
      put_varint((uint64_t)id);
    }
  }
  if (slots[1] != NULL && REAL(slots[1])[0] != 0) {
    put_varint(0x11);
    reserve(8);
    /* The bits go out as they lie in memory, which matches the wire format on a little-endian
       host. */
    memcpy(out_data + out_len, REAL(slots[1]), 8);
    out_len += 8;
  }
  put_string(0x1a, slots[2]);
  if (slots[3] != NULL && INTEGER(slots[3])[0] != 1) {
    put_varint(0x20);
    put_varint((uint64_t)(INTEGER(slots[3])[0] - 1));
  }
  /* Compared with TRUE rather than tested for nonzero, so an NA writes nothing, as FALSE does. */
  if (slots[4] != NULL && LOGICAL(slots[4])[0] == TRUE) {
    put_varint(0x28);
    put_varint(1);
  }
  if (slots[5] != NULL && INTEGER(slots[5])[0] != 0) {
    put_varint(0x30);
    put_varint((uint64_t)(int64_t)INTEGER(slots[5])[0]);
  }
  return written();
}
