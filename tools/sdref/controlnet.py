"""The ControlNet of the Stable Diffusion UNet in PyTorch, written from the published architecture.

A copy of the UNet encoder (time/label embedding, input blocks, middle block) with a hint encoder
(eight 3x3 convolutions, three of stride 2, SiLU between them) and one 1x1 zero convolution per
encoder output plus one after the middle block. Module paths equal the checkpoint's tensor names
(input_hint_block, zero_convs, middle_block_out).

    from sdref.controlnet import ControlNet
    from sdref.unet import sd1_config
    net = ControlNet(**sd1_config(model_channels=32))
    residuals = net(x, hint, timesteps, context)   # 13 tensors for the SD 1.x layout
"""
import torch
import torch.nn as nn

from sdref.unet import (PUBLISHED_NORM_EPS, Downsample, ResBlock, SpatialTransformer, Step, timestep_embedding)


class ControlNet(nn.Module):
    def __init__(self, in_channels, model_channels, num_res_blocks, attention_resolutions, channel_mult,
                 transformer_depth, num_heads, num_head_channels, context_dim, use_linear_projection,
                 adm_in_channels=None, hint_channels=3, norm_eps=PUBLISHED_NORM_EPS, **_unused):
        super().__init__()
        mc = model_channels
        ted = mc * 4
        self.model_channels = mc

        def attn(ch, depth):
            if num_head_channels == -1:
                heads, dim_head = num_heads, ch // num_heads
            else:
                heads, dim_head = ch // num_head_channels, num_head_channels
            return SpatialTransformer(ch, heads, dim_head, depth, context_dim, use_linear_projection)

        def zero(ch):
            return nn.Sequential(nn.Conv2d(ch, ch, 1))

        self.time_embed = nn.Sequential(nn.Linear(mc, ted), nn.SiLU(), nn.Linear(ted, ted))
        if adm_in_channels is not None:
            self.label_emb = nn.Sequential(nn.Sequential(nn.Linear(adm_in_channels, ted), nn.SiLU(), nn.Linear(ted, ted)))
        else:
            self.label_emb = None
        self.input_blocks = nn.ModuleList([Step(nn.Conv2d(in_channels, mc, 3, padding=1))])
        self.zero_convs = nn.ModuleList([zero(mc)])
        widths = [hint_channels, 16, 16, 32, 32, 96, 96, 256, mc]
        layers = []
        for k in range(8):
            layers.append(nn.Conv2d(widths[k], widths[k + 1], 3, stride=2 if k in (2, 4, 6) else 1, padding=1))
            if k < 7:
                layers.append(nn.SiLU())
        self.input_hint_block = nn.Sequential(*layers)
        ch, ds = mc, 1
        for level, mult in enumerate(channel_mult):
            for _ in range(num_res_blocks):
                blk = [ResBlock(ch, ted, mult * mc, norm_eps)]
                ch = mult * mc
                if ds in attention_resolutions:
                    blk.append(attn(ch, transformer_depth[level]))
                self.input_blocks.append(Step(*blk))
                self.zero_convs.append(zero(ch))
            if level != len(channel_mult) - 1:
                self.input_blocks.append(Step(Downsample(ch)))
                self.zero_convs.append(zero(ch))
                ds *= 2
        self.middle_block = Step(ResBlock(ch, ted, ch, norm_eps), attn(ch, transformer_depth[-1]),
                                 ResBlock(ch, ted, ch, norm_eps))
        self.middle_block_out = zero(ch)

    def forward(self, x, hint, timesteps, context, y=None):
        emb = self.time_embed(timestep_embedding(timesteps, self.model_channels))
        if y is not None:
            emb = emb + self.label_emb(y)
        guided = self.input_hint_block(hint)
        outs = []
        h = x
        for k, (block, zc) in enumerate(zip(self.input_blocks, self.zero_convs)):
            h = block(h, emb, context)
            if k == 0:
                h = h + guided
            outs.append(zc(h))
        h = self.middle_block(h, emb, context)
        outs.append(self.middle_block_out(h))
        return outs
