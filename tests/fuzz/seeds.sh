#!/bin/sh
# Writes the seed corpora in tests/fuzz/corpus/ from the fixture schemas
# (keeping the found-* inputs: faults that fuzzing found, once mended):
# messages that protoc encodes from text, each behind the decode target's
# three leading bytes (options, depth and memory cap, type), descriptor sets
# of the fixture files for the schema target, a few value programs for the
# encode target, streams, lists and repeated fields of those messages for
# the decode_df target, streams of flat rows for the decode_wire target, and
# JSON texts and message bytes for the json target, and text format and
# message bytes for the text target. Run from the tree's
# root when the fixtures change.
set -eu
cd "$(dirname "$0")"
out=corpus
mkdir -p "$out/decode" "$out/schema" "$out/encode" "$out/decode_df" "$out/decode_wire" "$out/json" \
  "$out/text"
find "$out" -type f ! -name 'found-*' -delete
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
paths="--proto_path=proto --proto_path=../testthat/proto"
protoc --include_imports --descriptor_set_out="$work/all.desc" $paths \
  fuzz3.proto fuzz2.proto types3.proto types2.proto ext.proto encode.proto wide.proto \
  hostile.proto
protoc --include_imports --descriptor_set_out="$work/frames.desc" $paths frames.proto frames2.proto

# decode: NAME TYPE-INDEX (in decode.cpp's list) TYPE TEXT
seed() {
  printf '%s\n' "$4" | protoc --descriptor_set_in="$work/all.desc" --encode="$3" > "$work/msg"
  printf "\\000\\000\\$(printf '%03o' "$2")" > "$out/decode/$1"
  cat "$work/msg" >> "$out/decode/$1"
  cp "$work/msg" "$work/$1.bin"
}
seed root-scalars 0 vtf.Root 'f_double: 1.5 f_float: -2 f_int32: -7 f_int64: -9007199254740993
  f_uint32: 4294967295 f_uint64: 18446744073709551615 f_sint32: -3 f_sint64: -5 f_fixed32: 9
  f_fixed64: 11 f_sfixed32: -13 f_sfixed64: -17 f_bool: true f_string: "héllo" f_bytes: "\000\377"
  f_enum: O_MAX o_double: 0 o_string: "" o_enum: O_ZERO'
seed root-repeated 0 vtf.Root 'r_double: [1, -0, inf] r_float: [nan] r_int32: [1, -1] r_int64: [-1]
  r_uint64: [18446744073709551615] r_sint32: [-2] r_bool: [true, false] r_string: ["a", "é"]
  r_bytes: ["", "x"] r_enum: [O_ONE, O_MIN] r_unpacked: [3, 4] r_fixed64: [1] r_sfixed32: [-1]'
seed root-maps 0 vtf.Root 'm_int32 { key: 1 value: 2 } m_int64 { key: -5 value: "x" }
  m_uint32 { key: 7 value: "\001" } m_uint64 { key: 18446744073709551615 value: 0.5 }
  m_sint32 { key: -1 value: 1 } m_sint64 { key: 3 value: O_ONE } m_fixed32 { key: 1 value: true }
  m_fixed64 { key: 2 value: 3 } m_sfixed32 { key: -3 value: -4 } m_sfixed64 { key: 5 value { f_int32: 1 } }
  m_bool { key: true value { id: 1 name: "l" } } m_string { key: "k" value: "v" }
  m_value { key: "v" value { number_value: 2 } } m_ts { key: "t" value { seconds: 1 nanos: 5000 } }
  m_dur { key: 1 value { seconds: -1 nanos: -500000000 } } m_wrap { key: "w" value { value: 9 } }
  m_struct { key: "s" value { fields { key: "a" value { bool_value: true } } } }
  m_any { key: "a" value { type_url: "type.googleapis.com/vtf.Root" value: "\030\001" } }'
seed root-oneofs 0 vtf.Root 'c_root { c_string: "in" d_int64: 4 } d_legacy { id: 2 }'
seed root-nested 0 vtf.Root 'child { child { child { f_string: "deep" } } }
  children { f_int32: 1 } children { legacy { id: 3 child { id: 4 } } }'
seed root-wkt 0 vtf.Root 'ts { seconds: 1700000000 nanos: 123456000 } dur { seconds: 5 nanos: 1 }
  any { type_url: "type.googleapis.com/google.protobuf.Duration" value: "\010\005" }
  st { fields { key: "n" value { null_value: NULL_VALUE } } fields { key: "l" value {
    list_value { values { string_value: "s" } values { number_value: 1 } } } } }
  val { struct_value { } } lv { values { bool_value: false } } mask { paths: ["a.b", "c"] }
  empty { } null: NULL_VALUE w_double { value: 1 } w_float { } w_int64 { value: -1 }
  w_uint64 { value: 18446744073709551615 } w_int32 { value: 2 } w_uint32 { value: 3 }
  w_bool { value: true } w_string { value: "s" } w_bytes { value: "b" }
  r_ts { } r_dur { seconds: 1 } r_val { } r_st { } r_mask { } r_w_double { value: 2 }
  r_w_uint64 { } r_w_string { value: "" } r_w_bytes { } r_w_bool { } r_empty { } r_null: [NULL_VALUE]'
seed legacy 1 vtf2.Legacy 'id: 1 name: "n" data: "" closed: C_NEG closed_list: [C_ONE, C_FIVE]
  closed_packed: [C_ZERO] i64: 5 u64: 6 d: 1 f: 2 s_def: "x" flag: false s32: -1 s64: -2
  fx32: 3 fx64: 4 sf32: -5 sf64: -6 u32: 7 packed: [1, 2] unpacked: [-3]
  Grp { x: 1 tags: "t" inner { id: 2 } } Items { key: "k" kind: C_ONE } Items { key: "j" }
  child { id: 3 } closed_map { key: "c" value: C_FIVE } legacy_map { key: 1 value { id: 4 } }
  p_msg { id: 5 } [vtf2.ext_str]: "e" [vtf2.ext_msg] { id: 6 } [vtf2.ext_nums]: [1, 2]
  [vtf2.ext_closed]: C_ONE [vtf2.ext_closed_list]: C_NEG [vtf2.extgrp] { y: 1 }
  [vtf2.ext_bytes]: "\000" [vtf2.ext_u64]: 18446744073709551615 [vtf2.ext_top]: 1.5
  [vtf2.Scope.nested_ext]: 1 [vtf2.Scope.nested_strs]: "s"'
seed maps 2 vt.Maps 'i32 { key: 1 value: "a" } i64 { key: 2 value: 3 } u32 { key: 4 value: 5 }
  u64 { key: 6 value: true } flags { key: false value: "f" } msgs { key: "m" value { name: "n" } }
  colors { key: "c" value: BLUE } blobs { key: "b" value: "" } signed { key: -1 value: -2 }
  times { key: "t" value { seconds: 3 } }'
seed wkt 4 vt.Wkt 'ts { seconds: -62135596800 } dur { seconds: 315576000000 }
  any { type_url: "type.googleapis.com/vt.Scalars" value: "\010\001" } m_int32 { key: "k" value { value: 1 } }'
seed any 6 google.protobuf.Any 'type_url: "type.googleapis.com/google.protobuf.Timestamp" value: "\010\001"'
seed struct 7 google.protobuf.Struct 'fields { key: "a" value { struct_value { fields { key: "b" value { number_value: nan } } } } }'
seed value 8 google.protobuf.Value 'list_value { values { null_value: NULL_VALUE } values { string_value: "x" } }'
seed timestamp 10 google.protobuf.Timestamp 'seconds: 253402300799 nanos: 999999999'
seed duration 11 google.protobuf.Duration 'seconds: -315576000000 nanos: -999999999'
seed mask 12 google.protobuf.FieldMask 'paths: "a" paths: "b_c"'
seed uint64-value 17 google.protobuf.UInt64Value 'value: 18446744073709551615'
seed bytes-value 22 google.protobuf.BytesValue 'value: "\377"'

# schema: each fixture file with its imports, and all of them together.
for f in fuzz3 fuzz2 types3 types2 ext encode wide hostile fake_wkt; do
  protoc --include_imports --descriptor_set_out="$out/schema/$f" $paths "$f.proto"
done
cp "$work/all.desc" "$out/schema/all"

# encode: [flags][type][value program]; see encode.cpp. One field of the
# schema, a named list of vectors, a map, a time, a deep chain.
printf '\001\000\024\001\003\002\001\005' > "$out/encode/one-field"
printf '\001\000\006\003\002\001\052\002\003\001\001\000\001\003\001\000\002' > "$out/encode/named-list"
printf '\001\002\003\003\000\001\002\000\003\003\005\000' > "$out/encode/map"
printf '\001\012\014\001\024\000\001' > "$out/encode/timestamp"
printf '\001\000\021\007\377\001\005' > "$out/encode/chain"
printf '\005\001\023\003\001\000\003\004\010\012\001\002' > "$out/encode/unknown"

# decode_df: [options][depth and memory cap][mode and limits][type][split]
# then a stream (mode 2), the same framing read as a list (mode 0), or one
# message holding the rows (mode 1; the type byte picks decode_df.cpp's
# field case). Frames are written by a varint of each message's length.
frame() {
  n=$(wc -c < "$1")
  if [ "$n" -lt 128 ]; then
    printf "\\$(printf '%03o' "$n")"
  else
    printf "\\$(printf '%03o' $((n % 128 + 128)))\\$(printf '%03o' $((n / 128)))"
  fi
  cat "$1"
}
df_seed() {  # NAME MODE-AND-LIMITS TYPE SPLIT MESSAGE...
  name=$1 limits=$2 type=$3 split=$4
  shift 4
  printf "\\000\\000\\$(printf '%03o' "$limits")\\$(printf '%03o' "$type")\\$(printf '%03o' "$split")" \
    > "$out/decode_df/$name"
  for m in "$@"; do frame "$work/$m.bin" >> "$out/decode_df/$name"; done
}
printf 'label: "g" lead { id: 1 name: "a" color: RED } members { id: 2 score: 0.5 }
  members { name: "b" maybe: 0 at { seconds: 5 } } totals { key: "t" value: -1 } codes: [1, 2]
  parent { label: "p" }' |
  protoc --descriptor_set_in="$work/frames.desc" --encode=vtf.Group > "$work/group.bin"
printf 'a: 1 kind_case: 2 c: true' |
  protoc --descriptor_set_in="$work/frames.desc" --encode=vtf2.Clash > "$work/clash.bin"
: > "$work/empty.bin"
df_seed stream-root 2 0 40 root-scalars root-maps root-nested root-wkt root-oneofs
df_seed stream-chunks 6 1 9 legacy empty legacy
df_seed stream-group 10 5 20 group empty group
df_seed list-root 0 0 1 root-scalars root-repeated root-nested empty
df_seed list-maps 0 2 0 maps empty maps
df_seed list-clash 0 7 0 clash empty clash
df_seed list-wkt 0 3 0 wkt
{ printf '\000\000\001\000\000'; cat "$work/root-nested.bin"; } > "$out/decode_df/field-children"
{ printf '\000\000\001\002\000'; cat "$work/group.bin"; } > "$out/decode_df/field-members"

# decode_wire: [options][depth and memory cap][case, batches, threads,
# max_size] then a stream of flat rows of the case's type (decode_wire.cpp).
wire_seed() {  # NAME CASE-BYTE DESC TYPE TEXT COPIES
  printf '%s\n' "$5" | protoc --descriptor_set_in="$work/$3" --encode="$4" > "$work/wire.bin"
  printf "\\000\\000\\$(printf '%03o' "$2")" > "$out/decode_wire/$1"
  i=0
  while [ "$i" -lt "$6" ]; do frame "$work/wire.bin" >> "$out/decode_wire/$1"; i=$((i + 1)); done
  : > "$work/empty.bin"
  frame "$work/empty.bin" >> "$out/decode_wire/$1"
}
wire_seed flat 0 frames.desc vtf.Flat 'f_double: 1.5 f_float: -2 f_int32: -7
  f_int64: -9007199254740993 f_uint32: 4294967295 f_uint64: 18446744073709551615 f_sint32: -3
  f_sint64: -5 f_fixed32: 9 f_fixed64: 11 f_sfixed32: -13 f_sfixed64: -17 f_bool: true
  f_string: "héllo" f_enum: BLUE o_int32: 0 o_string: "" f_bytes: "\000" other: "o"
  o_double: -0 far: "far"' 3
wire_seed flat-threads 41 frames.desc vtf.Flat 'f_int64: 5 f_string: "x" f_enum: GREEN far: ""' 9
wire_seed flat2 2 frames.desc vtf2.Flat2 'id: 1 wide: W_LOW s: "s" big: 3 yes: false' 3
wire_seed row-times 8 frames.desc vtf.Row 'id: 3 name: "n" at { seconds: 1700000000 nanos: 5000 }
  color: BLUE maybe: 0' 3
wire_seed scalars 3 all.desc vt.Scalars 'f_int32: 1 f_string: "s" f_bytes: "b" opt_int32: 0
  f_enum: GREEN' 2

# json: [flags][type][text or bytes]; flags bit 0 marks message bytes.
# Types are src/json_write.cpp's list.
json_text() {  # NAME TYPE-INDEX TEXT
  { printf "\\000\\$(printf '%03o' "$2")"; printf '%s' "$3"; } > "$out/json/$1"
}
json_bytes() {  # NAME TYPE-INDEX MESSAGE
  { printf "\\001\\$(printf '%03o' "$2")"; cat "$work/$3.bin"; } > "$out/json/$1"
}
json_text root 0 '{"fInt32": -7, "fInt64": "-9007199254740993", "fUint64": "18446744073709551615",
  "fDouble": "NaN", "fFloat": -2, "fBool": true, "fString": "h\u00e9llo", "fBytes": "AP8=",
  "fEnum": "O_MAX", "rInt32": [1, -1], "rString": ["a", ""], "mInt32": {"1": 2},
  "mBool": {"true": {"id": 1}}, "child": {"child": {"fString": "deep"}}, "oString": ""}'
json_text root-wkt 0 '{"ts": "2024-02-29T12:00:00.123Z", "dur": "-1.5s", "mask": "a.b,cD",
  "any": {"@type": "type.googleapis.com/google.protobuf.Duration", "value": "5s"},
  "st": {"n": null, "l": ["s", 1, {"x": false}]}, "val": 2, "wDouble": 1, "wString": "",
  "null": null, "rNull": [null], "empty": {}}'
json_text legacy 1 '{"id": 1, "closed": "C_NEG", "closedList": ["C_ONE", 5], "grp": {"x": 1},
  "[vtf2.ext_str]": "e", "[vtf2.ext_closed]": "C_ONE", "closedMap": {"c": "C_FIVE"}}'
json_text maps 2 '{"i32": {"1": "a"}, "u64": {"6": true}, "flags": {"false": "f"},
  "msgs": {"m": {"name": "n"}}, "times": {"t": "1970-01-01T00:00:03Z"}}'
json_text any 6 '{"@type": "type.googleapis.com/vtf.Root", "fInt32": 1,
  "any": {"@type": "type.googleapis.com/google.protobuf.Any",
    "value": {"@type": "type.googleapis.com/google.protobuf.Int64Value", "value": "-1"}}}'
json_text struct 7 '{"a": {"b": [1.5, "x", true, null, {}]}}'
json_text value 8 '[null, "x", 1e308, {"k": []}]'
json_text timestamp 10 '"9999-12-31T23:59:59.999999999Z"'
json_text duration 11 '"-315576000000.999999999s"'
json_text mask 12 '"a,bC.dE"'
json_text uint64-value 17 '"18446744073709551615"'
json_text clash 23 '{"a": 1, "kindCase": 2, "kindCaseUnderscore": "u", "c": true}'
json_bytes root-scalars 0 root-scalars
json_bytes root-maps 0 root-maps
json_bytes root-wkt 0 root-wkt
json_bytes root-oneofs 0 root-oneofs
json_bytes legacy 1 legacy
json_bytes maps 2 maps
json_bytes wkt 4 wkt
json_bytes struct-bytes 7 struct
json_bytes duration-bytes 11 duration

# text: [flags][type][text or bytes]; flags bit 0 marks message bytes.
# Types are text.cpp's list.
text_text() {  # NAME TYPE-INDEX TEXT
  { printf "\\000\\$(printf '%03o' "$2")"; printf '%s' "$3"; } > "$out/text/$1"
}
text_bytes() {  # NAME TYPE-INDEX MESSAGE
  { printf "\\001\\$(printf '%03o' "$2")"; cat "$work/$3.bin"; } > "$out/text/$1"
}
text_text root 0 '# a comment
f_int32: -7 f_int64: 0x7fffffffffffffff f_uint32: 017 f_double: -inf f_float: 1.5f
f_string: "h\303\251llo" "\u00e9\U0001F600" f_bytes: "\x00\377" f_enum: O_MAX
r_int32: [1, -1] r_string: ["a", ""] m_int32 < key: 1 value: 2 >; m_bool { key: true value { id: 1 } }
child { child { f_string: "deep" } }, o_string: ""'
text_text root-any 0 'any { [type.googleapis.com/vtf.Root] { f_int32: 1 any {
  [type.googleapis.com/google.protobuf.Duration] { seconds: 5 } } } }'
text_text legacy 1 'id: 1 closed: C_NEG closed_list: [C_ONE, 5] Grp { x: 1 } [vtf2.ext_str]: "e"'
text_text maps 2 'i32 { key: 1 value: "a" } u64 { key: 6 value: true } flags { key: false value: "f" }
  msgs { key: "m" value { name: "n" } } times { key: "t" value { seconds: 3 } }'
text_text scalars 13 'f_float: 3.4028235e+38 f_double: nan f_bool: t f_enum: 7 opt_int32: 0'
text_bytes root-scalars 0 root-scalars
text_bytes root-maps 0 root-maps
text_bytes root-wkt 0 root-wkt
text_bytes legacy 1 legacy
