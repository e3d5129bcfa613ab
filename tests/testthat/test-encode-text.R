# R text reaches messages as UTF-8, whatever its encoding mark.

utf8_marked <- function(bytes) {
  x <- rawToChar(as.raw(bytes))
  Encoding(x) <- "UTF-8"
  x
}

test_that("text in every encoding mark becomes UTF-8", {
  pool <- test_pool()
  latin1 <- rawToChar(as.raw(c(0x63, 0x61, 0x66, 0xe9)))
  Encoding(latin1) <- "latin1"
  utf8 <- "caf\u00e9"
  expected <- pb_text("vt.Scalars", "f_string: 'caf\\303\\251'")
  expect_identical(pb_encode(pool, "vt.Scalars", list(f_string = latin1)), expected)
  expect_identical(pb_encode(pool, "vt.Scalars", list(f_string = utf8)), expected)
  expect_identical(pb_encode(pool, "vt.Scalars", list(f_string = "")), raw())
  # Names and keys too.
  expect_identical(pb_encode(pool, "vt.Maps", list(colors = stats::setNames("RED", latin1))),
                   pb_encode(pool, "vt.Maps", list(colors = stats::setNames("RED", utf8))))
})

test_that("bytes-marked and invalid UTF-8 text is refused, as a value and as a name", {
  pool <- test_pool()
  # R does not mark ASCII text as bytes.
  as_bytes <- rawToChar(as.raw(c(0x61, 0xe9)))
  Encoding(as_bytes) <- "bytes"
  invalid <- list(lone = 0x80, overlong = c(0xc0, 0xaf), truncated = c(0x61, 0xe2, 0x82),
                  surrogate = c(0xed, 0xa0, 0x80))
  cases <- list(fail_case("vt.Scalars", list(f_string = as_bytes), "type_mismatch", "f_string",
                          "must not be a string marked as bytes"),
                fail_case("vt.Scalars", stats::setNames(list(1), as_bytes), "type_mismatch", "",
                          "has a name marked as bytes, not text"),
                fail_case("vt.Wkt", list(st = stats::setNames(list(1), as_bytes)), "type_mismatch",
                          "st", "has a name marked as bytes, not text"))
  for (bytes in invalid) {
    bad <- utf8_marked(bytes)
    cases <- c(cases, list(
      fail_case("vt.Scalars", list(f_string = bad), "type_mismatch", "f_string", "must be valid UTF-8"),
      fail_case("vt.Scalars", list(f_enum = bad), "type_mismatch", "f_enum", "must be valid UTF-8"),
      fail_case("vt.Wkt", list(val = bad), "type_mismatch", "val", "must be valid UTF-8"),
      fail_case("vt.Maps", list(blobs = stats::setNames(list(raw()), bad)), "type_mismatch",
                "blobs", "has a name that is not valid UTF-8"),
      fail_case("vt.Nested", list(child = stats::setNames(list(1), bad)), "type_mismatch",
                "child", "has a name that is not valid UTF-8")))
  }
  expect_encode_failures(pool, cases)
})

# Switches LC_CTYPE to the first of the single-byte locales the machine has
# for the rest of the calling test, or skips it. (Debian's locales package
# makes them: `localedef -i en_US -f ISO-8859-1 en_US.ISO-8859-1`.)
local_single_byte_locale <- function(candidates, env = parent.frame()) {
  old <- Sys.getlocale("LC_CTYPE")
  for (locale in candidates) {
    if (suppressWarnings(Sys.setlocale("LC_CTYPE", locale)) != "") {
      if (!isTRUE(l10n_info()$`UTF-8`)) {
        withr_defer <- function() Sys.setlocale("LC_CTYPE", old)
        do.call(on.exit, list(quote(withr_defer()), add = TRUE), envir = env)
        assign("withr_defer", withr_defer, envir = env)
        return(invisible(locale))
      }
      Sys.setlocale("LC_CTYPE", old)
    }
  }
  testthat::skip(paste("no locale of", paste(candidates, collapse = ", ")))
}

test_that("native text in a Latin-1 locale is converted", {
  pool <- test_pool()
  local_single_byte_locale(c("en_US.ISO-8859-1", "en_US.iso88591", "de_DE.ISO-8859-1",
                             "fr_FR.ISO-8859-1", "en_GB.ISO-8859-1"))
  native <- rawToChar(as.raw(c(0x63, 0x61, 0x66, 0xe9)))
  expect_identical(Encoding(native), "unknown")
  expect_identical(pb_encode(pool, "vt.Scalars", list(f_string = native)),
                   c(as.raw(c(0x72, 5)), charToRaw("caf"), as.raw(c(0xc3, 0xa9))))
  key <- pb_encode(pool, "vt.Maps", list(colors = stats::setNames("RED", native)))
  expect_identical(key[5:9], c(charToRaw("caf"), as.raw(c(0xc3, 0xa9))))
  # A UTF-8 string stays UTF-8 whatever the locale.
  expect_identical(pb_encode(pool, "vt.Scalars", list(f_string = "caf\u00e9")),
                   c(as.raw(c(0x72, 5)), charToRaw("caf"), as.raw(c(0xc3, 0xa9))))
})

test_that("native bytes that the native encoding does not define are refused", {
  pool <- test_pool()
  local_single_byte_locale(c("el_GR.ISO-8859-7", "el_GR.iso88597"))
  undefined <- rawToChar(as.raw(c(0x61, 0xff)))
  expect_encode_failures(pool, list(
    fail_case("vt.Scalars", list(f_string = undefined), "type_mismatch", "f_string",
              "must be text the native encoding can read"),
    fail_case("vt.Scalars", stats::setNames(list(1), undefined), "type_mismatch", "",
              "has a name the native encoding cannot read")))
  alpha <- rawToChar(as.raw(0xe1))
  expect_identical(pb_encode(pool, "vt.Scalars", list(f_string = alpha)),
                   as.raw(c(0x72, 2, 0xce, 0xb1)))
})

test_that("Latin-1 bytes become their own code points by every road", {
  pool <- test_pool()
  # 0x81, 0x8D, 0x8F, 0x90 and 0x9D have no character in Windows-1252.
  bytes <- as.raw(c(0x41, 0x81, 0x8d, 0x8f, 0x90, 0x9d, 0xe9))
  latin1 <- rawToChar(bytes)
  Encoding(latin1) <- "latin1"
  utf8 <- intToUtf8(as.integer(bytes))
  for (text in list(latin1, utf8)) {
    expect_identical(pb_decode(pool, "vt.Scalars", pb_encode(pool, "vt.Scalars",
                                                             list(f_string = text)))$f_string,
                     utf8)
    expect_identical(names(pb_decode(pool, "vt.Maps", pb_encode(
      pool, "vt.Maps", list(colors = stats::setNames("RED", text))))$colors), utf8)
    expect_identical(names(pb_decode(pool, "vt.Wkt", pb_encode(
      pool, "vt.Wkt", list(st = stats::setNames(list(1), text))))$st), utf8)
  }
  # A type name marked Latin-1 is read the same way.
  type <- "vt.Scalars"
  Encoding(type) <- "latin1"
  expect_identical(pb_decode(pool, type, raw()), setNames(list(), character()))

  local_single_byte_locale(c("en_US.ISO-8859-1", "en_US.iso88591", "de_DE.ISO-8859-1"))
  native <- rawToChar(bytes)
  expect_identical(pb_encode(pool, "vt.Scalars", list(f_string = native)),
                   pb_encode(pool, "vt.Scalars", list(f_string = utf8)))
})
