// The tool's own fixed texts, in GBK like every text inside the program. They are written here
// in UTF-8 for reading and converted once.
#pragma once

#include <string>

namespace quill {

struct Texts {
    std::string kindLocal;       // 本地
    std::string addressPrompt;   // input-box prompt
    std::string fileFilter;      // file-dialog filter
    std::string rawReply;        // prefix of the raw-reply box
    std::string noFace;          // face check: no face found
    std::string unknownError;    // face check: neither marker
    std::string notReady;        // merge before both slots are ready
    std::string downloadFailed;  // merge: the service could not fetch an image
};

const Texts& GbkTexts();

// Keeping and viewing pictures. These are shown by Qt alone and never meet the GBK logic, so
// they stay in UTF-8.
inline constexpr char kSavePictureItem[] = "保存图片…";
inline constexpr char kCopyPictureItem[] = "复制图片";
inline constexpr char kViewPictureItem[] = "查看大图";
inline constexpr char kSaveDialogTitle[] = "保存图片";
inline constexpr char kSaveLookIn[] = "保存位置：";
inline constexpr char kSaveFileName[] = "文件名：";
inline constexpr char kSaveFileType[] = "保存类型：";
inline constexpr char kSaveAccept[] = "保存(&S)";
inline constexpr char kSaveReject[] = "取消";
// The suggested name: this, a dash, the time the picture came, and its format's suffix.
inline constexpr char kSaveNameStem[] = "合成图";
// Name filters, one per format; %1 is the pattern list.
inline constexpr char kJpegFilter[] = "JPEG 图片 (%1)";
inline constexpr char kPngFilter[] = "PNG 图片 (%1)";
inline constexpr char kGifFilter[] = "GIF 图片 (%1)";
inline constexpr char kBmpFilter[] = "BMP 图片 (%1)";
inline constexpr char kIconFilter[] = "图标 (%1)";
inline constexpr char kCursorFilter[] = "光标 (%1)";
inline constexpr char kPcxFilter[] = "PCX 图片 (%1)";
inline constexpr char kReplaceTitle[] = "确认替换";
// %1 is the file's name.
inline constexpr char kReplaceQuestion[] = "“%1”已经存在。\n要替换它吗？";
inline constexpr char kReplaceButton[] = "替换(&R)";
inline constexpr char kKeepButton[] = "取消";
// %1 is the full path, %2 the reason.
inline constexpr char kSaveFailed[] = "图片保存失败！\n文件：%1\n原因：%2";
inline constexpr char kPngEncodeFailed[] = "无法把图片转换为 PNG 格式";
// %1 is the system's own description of an error without a text of ours.
inline constexpr char kSystemError[] = "系统错误（%1）";
// Viewer: %1 is the box's caption, %2 x %3 the picture's size, %4 the zoom in percent.
inline constexpr char kViewerTitle[] = "%1 - %2 × %3 - %4%";
inline constexpr char kZoomInItem[] = "放大";
inline constexpr char kZoomOutItem[] = "缩小";
inline constexpr char kFitItem[] = "适合窗口";
inline constexpr char kActualSizeItem[] = "原始大小 (100%)";
inline constexpr char kCloseViewerItem[] = "关闭";

// Why a file could not be written, for an errno; null when there is no text of ours for it.
const char* WriteFailureReason(int error);

// Fixed ASCII texts; the same bytes in GBK.
inline constexpr char kKindUrl[] = "url";
inline constexpr char kKindBase[] = "base";
inline constexpr char kMarkerAccepted[] = "SUCCESS";
inline constexpr char kMarkerNoFace[] = "pic not has face";
inline constexpr char kMarkerDownloadFailed[] = "image download fail";
inline constexpr char kMarkerMerged[] = "success";

}  // namespace quill
