# Key sets for the embedded model files: a 32-byte AES-256 key and a 16-byte CBC initialisation
# vector each, as hexadecimal text. Set A encrypts apple/color_correction, set B every other model.
# The models are encrypted with these values at build time and the library decrypts them with the
# same values, so a build may choose its own (-DZLK_MODEL_KEY_A=... and so on).
set(ZLK_MODEL_KEY_A "a499cf1e88edabe2011ef911001d9ea0d865629b811d4cdf9844dc8e9c84cde5"
    CACHE STRING "AES-256 key of model key set A (64 hex digits)")
set(ZLK_MODEL_IV_A "f8d9528e20b70077b7e644b3782a4836"
    CACHE STRING "CBC initialisation vector of model key set A (32 hex digits)")
set(ZLK_MODEL_KEY_B "05e8955112faaf7a90708ec0c763d5541223f5bcb0c93e3c7d755c57883a48f7"
    CACHE STRING "AES-256 key of model key set B (64 hex digits)")
set(ZLK_MODEL_IV_B "6eec75fc6c4c48ac9d5a6345ee35248d"
    CACHE STRING "CBC initialisation vector of model key set B (32 hex digits)")
mark_as_advanced(ZLK_MODEL_KEY_A ZLK_MODEL_IV_A ZLK_MODEL_KEY_B ZLK_MODEL_IV_B)

foreach(setting_and_length IN ITEMS ZLK_MODEL_KEY_A:64 ZLK_MODEL_IV_A:32 ZLK_MODEL_KEY_B:64 ZLK_MODEL_IV_B:32)
  string(REPLACE ":" ";" parts ${setting_and_length})
  list(GET parts 0 setting)
  list(GET parts 1 length)
  # The value itself is never echoed: it is a secret of the build.
  if(NOT "${${setting}}" MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "${setting} must be hexadecimal")
  endif()
  string(LENGTH "${${setting}}" actual)
  if(NOT actual EQUAL length)
    message(FATAL_ERROR "${setting} must have ${length} hex digits")
  endif()
endforeach()
