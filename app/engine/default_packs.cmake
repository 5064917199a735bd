# Writes the default model packs: each pack folder gets its model file (a hard link, a copy where links
# cannot be made) and a model.json listing it with its exact size and role. The manifest is written last.
# Usage: cmake -DMODELS_DIR=<expanded models> -DPACKS_DIR=<packs folder> -P default_packs.cmake
function(write_pack folder file role name extra)
  set(dir "${PACKS_DIR}/${folder}")
  file(MAKE_DIRECTORY "${dir}")
  file(REMOVE "${dir}/model.json")
  file(REMOVE "${dir}/${file}")
  file(CREATE_LINK "${MODELS_DIR}/${file}" "${dir}/${file}" COPY_ON_ERROR)
  file(SIZE "${dir}/${file}" bytes)
  file(WRITE "${dir}/model.json"
    "{\"name\": \"${name}\", \"files\": [{\"name\": \"${file}\", \"bytes\": ${bytes}, \"role\": \"${role}\"}]${extra}}\n")
endfunction()

# The default drawing model learned 64 x 64 scenes: the drawing panel starts at that size.
write_pack(text-to-image drelm-default-sd1.safetensors model "drelm default (SD 1.x, 64 px scenes)"
           ", \"engine\": {}, \"native_size\": [64, 64]")
write_pack(upscale drelm-default-esrgan.safetensors upscale4 "drelm default upscaler (x4)" ", \"defaults\": {\"tile\": 256}")
