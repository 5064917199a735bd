// Tensor-name conversion: turns a tensor name of a model file (diffusers folders and files, GGUF
// text encoders, OpenCLIP, LoRA files of several trainers, IP-Adapter, PhotoMaker and ESRGAN
// files) into the name the engine's networks give that parameter, for one model kind.
//
// Contract: every function takes names by value and returns a new string; none fails, reports
// anything or rejects a name. A name no rule recognises (the empty name included) comes back
// unchanged, and a name already in the engine's naming passes through. Input names are untrusted:
// nothing here indexes past the end of a name, parses numbers that can overflow or allocates more
// than a few copies of the name. The tables are process-wide, built once on first use (safe when
// several threads make that first call) and read-only afterwards, so any number of threads may
// convert names at the same time. Only memory exhaustion escapes, as std::bad_alloc.
//
// Split tensors: where a file stores query, key and value (and a single block's MLP input) apart
// and the engine keeps one fused tensor N, the parts are named N, N + ".1", N + ".2", ... after the
// whole parameter name ("attn.qkv.weight.1"); the weights are joined when they are loaded.
#pragma once

#include <string>

#include "model_io/model_kind.h"

// Entry: the whole name of one tensor for the model kind (VERSION_COUNT: no kind detected).
std::string convert_tensor_name(std::string name, SDVersion version);

// Whether the file stores the tensor of this whole name as the transpose of the engine's
// parameter, by the name's form alone (shapes cannot tell a square matrix): open_clip's text and
// visual projections ("model.text_projection", "model.visual.proj" below a text-encoder prefix)
// multiply from the right, where the engine keeps linear weights ("text_projection.weight").
bool tensor_stored_transposed(std::string name, SDVersion version);

// Model-part tests of the drawing context: the name starts with a prefix of the part's group, or
// with "lora." followed by one.
bool is_cond_stage_model_name(const std::string& name);
bool is_diffusion_model_name(const std::string& name);
bool is_first_stage_model_name(const std::string& name);

// LoRA names whose parts are joined by underscores: every '_' becomes '.', except those inside a
// known name part ("down_blocks", "lora_down", ...). The length never changes.
std::string convert_sep_to_dot(std::string name);

// Text encoders: `name` without its prefix ("cond_stage_model.", "text_encoders.", ...).
std::string convert_cond_stage_model_name(std::string name, std::string prefix, SDVersion version);
std::string convert_open_clip_to_hf_clip_name(std::string name);
// `name` below a text-encoder prefix is one of open_clip's right-multiplied projections.
bool is_open_clip_projection_name(const std::string& name);
std::string convert_llada2_moe_te_name(std::string name);
// Whole name (prefix included) of a Qwen3-VL vision tower in GGUF naming.
std::string convert_qwen3_vl_vision_name(std::string name);

// Diffusion networks: `name` relative to "model.diffusion_model."; the prefix is not read.
std::string convert_diffusion_model_name(std::string name, std::string prefix, SDVersion version);
std::string convert_diffusers_unet_to_original_sd1(std::string name);
std::string convert_diffusers_unet_to_original_sdxl(std::string name);
std::string convert_diffusers_controlnet_to_original_sdxl(std::string name);
std::string convert_diffusers_dit_to_original_sd3(std::string name);
std::string convert_diffusers_dit_to_original_flux(std::string name);
std::string convert_hunyuan_video_to_original_flux(std::string name);
std::string convert_diffusers_dit_to_original_llada_image(std::string name);
std::string convert_diffusers_dit_to_original_lumina2(std::string name);
std::string convert_other_dit_to_original_anima(std::string name);
std::string convert_diffusers_dit_to_original_krea2(std::string name);
std::string convert_diffusers_dit_to_original_pixart(std::string name);
std::string convert_diffusers_dit_to_original_ming_image(std::string name);

// Autoencoders: `name` without its prefix ("first_stage_model." or "vae."); the prefix is not
// read. `nested_blocks` selects the nested block layout of the Qwen Image 2.1 autoencoder.
std::string convert_first_stage_model_name(std::string name, std::string prefix, SDVersion version);
std::string convert_diffusers_vae_to_original_sd1(std::string name);
std::string convert_diffusers_to_original_wan_vae(std::string name, bool nested_blocks);

// Extensions: PhotoMaker (whole names under "pmid."), IP-Adapter files ("ip_adapter.",
// "image_proj.") and the numbered layers of ESRGAN upscaler files.
std::string convert_pmid_name(const std::string& name);
std::string convert_pmid_v2_name(const std::string& name);
std::string convert_ip_adapter_name(const std::string& name, SDVersion version);
std::string convert_esrgan_name(std::string name);
