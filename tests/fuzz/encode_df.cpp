// Fuzz target "encode_df": the direct writer of data frames against upb.
// The bytes are a length-delimited stream of a row type, read into a data
// frame with vtl_decode_df (under the decoders' options, so that columns
// come as integer64, text, doubles, factors, codes, names, POSIXct or
// nanotime); one cell may then be given a value of another kind (NA, NaN,
// a number out of a field's range, text that is no number or no enum name,
// bytes that are not UTF-8). The frame is written by vtl_encode_df through
// upb's messages on one thread, and by the direct writer on one and on
// several threads, as a stream and as a list of messages: the bytes, or the
// failure record (error, row, path, detail), must be identical.
//
// Input: [decode options][depth and memory cap][case, threads, check_required]
//        [cell column and value][cell row][bytes...]
#include "harness.h"

// Row types and the columns read (the direct writer declines bytes, groups
// and maps of messages, which a case leaves out or keeps to test the way
// back).
static const fz_type_fields cases[] = {
    {"vtf.Flat",
     "f_double,f_float,f_int32,f_int64,f_uint32,f_uint64,f_sint32,f_sint64,f_fixed32,"
     "f_fixed64,f_sfixed32,f_sfixed64,f_bool,f_string,f_enum,o_int32,o_string,other,o_double,"
     "far"},
    {"vtf.Row", NULL},
    {"vtf.Group", "label,lead"},
    {"vt.Scalars",
     "f_double,f_float,f_int32,f_int64,f_uint32,f_uint64,f_sint32,f_sint64,f_fixed32,"
     "f_fixed64,f_sfixed32,f_sfixed64,f_bool,f_string,f_enum,opt_int32,opt_string"},
    {"vtf2.Flat2", NULL},
    {"vtf.Group", "lead,parent"},
    {"vtf.Flat", NULL},
    {"vt2.Legacy", "id,name,closed,with_default,child"},
    {"vtf.Group", "label,members,totals,codes,parent"},
    {"vt.Repeated",
     "r_double,r_float,r_int32,r_int64,r_uint32,r_uint64,r_bool,r_string,r_enum,r_msg"},
    {"vt.Maps", "i32,i64,u32,u64,flags,colors,signed"},
    {"vtf2.Unpacked", NULL},
    {"vt2.Holder", NULL},
    {"vt2.Legacy", "id,packed,names,labels,child"},
};
static const int ncases = sizeof cases / sizeof cases[0];
static const int thread_choices[4] = {2, 3, 1, 4};

static SEXP types;   // per case, the type's name (preserved)
static SEXP fields;  // per case, the columns or NULL (preserved)
static SEXP mutate;  // the R function that changes one cell (preserved)

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fz_start();
  fz_type_fields_lists(cases, ncases, &types, &fields);
  // Cell `at` %% rows of column `which` %% columns (in a nested frame for
  // which >= 128) set to one of the values below, as R assigns it (which
  // may change the column's type); a value R refuses leaves the frame.
  mutate = fz_eval(
      "function(df, which, at) {\n"
      "  values <- list(NA, NaN, Inf, -0, 2^31, -2^31 - 1, 2^63, 2^64, -1, 1e39, 0.5,\n"
      "                 'x', '-12', '99999999999999999999', rawToChar(as.raw(255)), 'BLUE',\n"
      "                 0L, TRUE, 1e15, -62135596801, 7L, '', 'A_LOW')\n"
      "  v <- values[[(which %/% 8) %% length(values) + 1]]\n"
      "  if (!length(df) || !nrow(df)) return(df)\n"
      "  j <- which %% length(df) + 1\n"
      "  i <- at %% nrow(df) + 1\n"
      "  set <- function(col) { col[i] <- v; col }\n"
      "  col <- df[[j]]\n"
      "  if (is.data.frame(col)) {\n"
      "    if (!length(col)) return(df)\n"
      "    k <- at %% length(col) + 1\n"
      "    if (is.list(col[[k]])) return(df)\n"
      "    inner <- try(suppressWarnings(set(col[[k]])), silent = TRUE)\n"
      "    if (!inherits(inner, 'try-error')) df[[j]][[k]] <- inner\n"
      "    return(df)\n"
      "  }\n"
      "  if (is.list(col)) {\n"
      "    cell <- col[[i]]\n"
      "    if (is.data.frame(cell) && length(cell) && nrow(cell)) {\n"
      "      k <- at %% length(cell) + 1\n"
      "      if (is.list(cell[[k]])) return(df)\n"
      "      inner <- try(suppressWarnings({cell[[k]][1] <- v; cell}), silent = TRUE)\n"
      "    } else if (is.atomic(cell) && length(cell)) {\n"
      "      inner <- try(suppressWarnings({cell[at %% length(cell) + 1] <- v; cell}), silent = TRUE)\n"
      "    } else return(df)\n"
      "    if (!inherits(inner, 'try-error')) df[[j]][[i]] <- inner\n"
      "    return(df)\n"
      "  }\n"
      "  col <- try(suppressWarnings(set(col)), silent = TRUE)\n"
      "  if (!inherits(col, 'try-error')) df[[j]] <- col\n"
      "  df\n"
      "}");
  R_PreserveObject(mutate);
  return 0;
}

// The frame written with the direct writer's mode on a number of threads,
// as a stream or a list of messages.
static SEXP write_frame(SEXP type, SEXP frame, SEXP options, bool stream, int direct,
                        int threads) {
  SEXP tail = fz_keep(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(tail, 0, Rf_ScalarLogical(stream));
  SET_VECTOR_ELT(tail, 1, Rf_ScalarInteger(direct));
  SET_VECTOR_ELT(tail, 2, Rf_ScalarInteger(threads));
  SEXP all = fz_keep(Rf_allocVector(VECSXP, XLENGTH(options) + 3));
  for (R_xlen_t k = 0; k < XLENGTH(options); k++) SET_VECTOR_ELT(all, k, VECTOR_ELT(options, k));
  for (R_xlen_t k = 0; k < 3; k++) SET_VECTOR_ELT(all, XLENGTH(options) + k, VECTOR_ELT(tail, k));
  return fz_keep(fz_routine("vtl_encode_df", vtl_encode_df, fz_pool_handle, type, frame, all));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  uint8_t a = data[0], b = data[1], c = data[2], d = data[3], e = data[4];
  data += 5;
  size -= 5;
  int base64, max_depth, enums;
  SEXP options = fz_frame_options(a, b, &base64, &max_depth, &enums);
  int k = c % ncases;
  options = fz_keep(fz_set_option(options, "mode", Rf_ScalarInteger(2)));
  options = fz_keep(fz_set_option(options, "fields", VECTOR_ELT(fields, k)));
  SEXP type = VECTOR_ELT(types, k);
  SEXP bytes = fz_keep(Rf_allocVector(RAWSXP, (R_xlen_t)size));
  if (size > 0) memcpy(RAW(bytes), data, size);
  SEXP frame = fz_keep(fz_routine("vtl_decode_df", vtl_decode_df, fz_pool_handle, type, bytes,
                                  options));
  if (!Rf_inherits(frame, "data.frame")) frame = fz_get(frame, "value");
  if (!Rf_inherits(frame, "data.frame")) {
    fz_finish();
    return 0;
  }
  if ((c >> 6) & 1) {
    SEXP call = fz_keep(Rf_lang4(mutate, frame, Rf_ScalarInteger(d), Rf_ScalarInteger(e)));
    frame = fz_keep(fz_eval_call(call));
  }
  SEXP encode = fz_encode_options(true, (c >> 5) & 1, true, false);
  int threads = thread_choices[(c >> 3) & 3];
  for (int stream = 0; stream < 2; stream++) {
    SEXP by_upb = write_frame(type, frame, encode, stream, 0, 1);
    SEXP direct = write_frame(type, frame, encode, stream, 1, 1);
    SEXP threaded = write_frame(type, frame, encode, stream, 1, threads);
    if (!R_compute_identical(direct, by_upb, 16) || !R_compute_identical(threaded, by_upb, 16)) {
      std::string upb_text = fz_show(by_upb);
      std::string direct_text = fz_show(direct);
      fz_finding("the direct writer (%s, %d threads) and upb disagree on %s (%s)\n"
                 "direct:\n%s\non threads:\n%s\nupb:\n%s",
                 stream ? "a stream" : "messages", threads, fz_hex(bytes).c_str(),
                 cases[k].type, direct_text.c_str(), fz_show(threaded), upb_text.c_str());
    }
  }
  fz_finish();
  return 0;
}
