# The Debian package (cpack -G DEB, or the "package" target): everything `cmake --install` puts under the
# prefix, with the shared libraries' packages found by dpkg-shlibdeps and the programs the application
# starts named by hand.
include(GNUInstallDirs)

# The documentation: the copyright, a changelog, how the LibreOffice entry comes to each user, and the two
# programs' manual pages, compressed as Debian keeps them.
set(doc_stage "${CMAKE_BINARY_DIR}/package-doc")
configure_file("${CMAKE_SOURCE_DIR}/app/desktop/changelog" "${doc_stage}/changelog" @ONLY)
configure_file("${CMAKE_SOURCE_DIR}/app/desktop/TALVORA.1" "${doc_stage}/TALVORA.1" @ONLY)
configure_file("${CMAKE_SOURCE_DIR}/engine-cli/drelm-gen.1" "${doc_stage}/drelm-gen.1" @ONLY)
find_program(TALVORA_GZIP gzip REQUIRED)
set(doc_outputs)
foreach(doc changelog TALVORA.1 drelm-gen.1)
  add_custom_command(OUTPUT "${doc_stage}/${doc}.gz"
    COMMAND "${TALVORA_GZIP}" -n -9 -k -f "${doc_stage}/${doc}"
    DEPENDS "${doc_stage}/${doc}"
    COMMENT "Compressing ${doc}"
    VERBATIM)
  list(APPEND doc_outputs "${doc_stage}/${doc}.gz")
endforeach()
add_custom_target(talvora_package_doc ALL DEPENDS ${doc_outputs})
install(FILES "${CMAKE_SOURCE_DIR}/app/desktop/copyright" "${doc_stage}/changelog.gz"
              "${CMAKE_SOURCE_DIR}/app/desktop/README.LibreOffice" DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES "${doc_stage}/TALVORA.1.gz" "${doc_stage}/drelm-gen.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME talvora)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Ossel")
set(CPACK_PACKAGE_CONTACT "Ossel <talvora@ossel.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "picture editor with local and cloud image generation")
# The long description; dpkg's first line, the synopsis, is the summary above.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "TALVORA edits layered pictures and draws new ones from a prompt, on this
computer with its own diffusion engine (drelm-gen, which reads GGUF,
safetensors, PyTorch and diffusers model files) or through cloud image
services. A small default drawing model and a x4 upscaler are included.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# The model files barely compress: gzip keeps packaging to a minute.
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
# Programs started by path: Python for the office runner, curl for the office's hand-back, pgrep (procps)
# to find a running office; the dlib face landmarks, Tesseract's English data and the speech model are
# read at run time.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, curl, procps, libdlib-data, tesseract-ocr-eng, pocketsphinx-en-us")
# The office round trip needs LibreOffice Impress with its Python bridge and macros; spelling needs a
# dictionary.
# The colour profiles have built-in stand-ins, except the generic CMYK one.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "libreoffice-impress, python3-uno, libreoffice-script-provider-python, hunspell-en-us, colord-data, libgs-common, xdg-utils")
# The connector package is run by an assistant with Node.js.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nodejs")
include(CPack)
