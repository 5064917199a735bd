# Built-in tokenizer vocabularies. They are published texts that this repository does not carry:
# the build embeds them from SD_VOCAB_DIR into the tokenizer library (assembler .incbin in
# src/tokenizers/vocab.cpp). A text that is missing, or whose size is not the expected one, is left
# out; its loader then throws at run time saying the vocabulary is not part of this build.

# sd_embed_vocabularies(TARGET SOURCE)
function(sd_embed_vocabularies target source)
  set(texts
    CLIP_MERGES      clip_merges.txt        524619
    QWEN2_MERGES     qwen2_merges.txt       1671839
    MISTRAL_MERGES   mistral_merges.txt     3127364
    MISTRAL_VOCAB    mistral_vocab.json     2734677
    T5_JSON          t5_tokenizer.json      1455096
    UMT5_JSON        umt5_tokenizer.json    9147613
    GEMMA_MERGES     gemma_merges.txt       5670963
    GEMMA_VOCAB      gemma_vocab.json       4829452)
  set(defs "SD_VOCAB_DIR_TEXT=\"${SD_VOCAB_DIR}\"")
  set(deps "")
  set(missing "")
  list(LENGTH texts n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 3)
    math(EXPR j "${i} + 1")
    math(EXPR k "${i} + 2")
    list(GET texts ${i} key)
    list(GET texts ${j} file)
    list(GET texts ${k} size)
    set(path "${SD_VOCAB_DIR}/${file}")
    if(EXISTS "${path}")
      file(SIZE "${path}" actual)
      if(actual EQUAL size)
        # The digest is part of the command line so that compiler caches, which do not see
        # .incbin inputs, never serve an object holding an older text.
        file(SHA256 "${path}" digest)
        list(APPEND defs "SD_VOCAB_${key}=\"${path}\"" "SD_VOCAB_${key}_SHA256=${digest}")
        list(APPEND deps "${path}")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
      else()
        message(WARNING "vocabulary ${path} has ${actual} bytes, expected ${size}: not embedded")
        list(APPEND missing ${file})
      endif()
    else()
      list(APPEND missing ${file})
    endif()
  endforeach()
  if(missing)
    message(STATUS "built-in vocabularies not embedded (absent from ${SD_VOCAB_DIR}): ${missing}")
  endif()
  set_source_files_properties("${source}" TARGET_DIRECTORY ${target} PROPERTIES
    COMPILE_DEFINITIONS "${defs}" OBJECT_DEPENDS "${deps}")
endfunction()
