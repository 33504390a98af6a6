#include "encoder_params.h"

namespace platform::video::detail {

void encoder_params(ISVCEncoder& encoder, SEncParamExt& p, int width, int height, int bit_rate, double frame_rate) {
  encoder.GetDefaultParams(&p);
  // Camera usage: the screen-content usage makes every changing frame an IDR.
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = width;
  p.iPicHeight = height;
  p.iRCMode = RC_BITRATE_MODE;
  p.iTargetBitrate = bit_rate;
  p.fMaxFrameRate = static_cast<float>(frame_rate);
  p.uiIntraPeriod = 0;
  p.bEnableSceneChangeDetect = false;
  p.bEnableFrameSkip = false;
  p.iEntropyCodingModeFlag = 1;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.iMultipleThreadIdc = 1;
  p.iNumRefFrame = 1;
  auto& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = width;
  layer.iVideoHeight = height;
  layer.fFrameRate = static_cast<float>(frame_rate);
  layer.iSpatialBitrate = bit_rate;
  layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
  layer.uiProfileIdc = PRO_MAIN;
  layer.uiLevelIdc = LEVEL_4_2;
  layer.bVideoSignalTypePresent = true;
  layer.uiVideoFormat = VF_UNDEF;
  layer.bFullRange = false;
  layer.bColorDescriptionPresent = true;
  layer.uiColorPrimaries = CP_BT709;
  layer.uiTransferCharacteristics = TRC_BT709;
  layer.uiColorMatrix = CM_BT709;
}

}  // namespace platform::video::detail
