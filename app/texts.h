// Every text the user sees, in one place and one form: UTF-8 literals, as the source is written.
// The window shows them through QString::fromUtf8. The handlers work in GBK, like every text
// inside the program, and take theirs from GbkTexts(), converted once.
#pragma once

#include "text/gbk_text.h"

namespace quill {

// The window.
inline constexpr char kWindowCaption[] = "Quillmere1.1";
inline constexpr char kTemplateCaption[] = "模板图";
inline constexpr char kTargetCaption[] = "目标图";
inline constexpr char kMergedCaption[] = "合成图";
inline constexpr char kCheckBoxCaption[] = "开启返回信息(返回内容过长时不会弹出提示)";
inline constexpr char kNoticeText[] = "图片由Quillmere生成\r\n请勿用于非法用途!";
// Painted on the background and merge button pictures.
inline constexpr char kUrlButtonText[] = "URL上传";
inline constexpr char kLocalButtonText[] = "本地上传";
inline constexpr char kButtonsOrText[] = "或";
inline constexpr char kFootnoteText[] = "图片文件支持PNG、JPG、JPEG、BMP，图片大小不超过2M。";
inline constexpr char kMergeButtonText[] = "融合图片";
// Shown when a chosen or dropped path, or a typed text, cannot be handed on as the very same
// characters.
inline constexpr char kPathErrorText[] = "错误,文件路径含有无法识别的字符,请重命名文件后重试!";
inline constexpr char kInputErrorText[] = "错误,输入的内容含有无法识别的字符,请修改后重试!";

// The message box and the input box.
inline constexpr char kMessageCaption[] = "信息：";
inline constexpr char kOkText[] = "确定";
inline constexpr char kInputCaption[] = "请输入：";
inline constexpr char kConfirmText[] = "确认输入(&O)";
inline constexpr char kCancelText[] = "取消(&C)";

// The handlers' texts; GbkTexts() holds them in GBK.
inline constexpr char kKindLocalText[] = "本地";
inline constexpr char kAddressPrompt[] = "请输入人脸图片的地址url!";
// JPEG photographs are as often named .jpeg as .jpg; the footnote names both.
inline constexpr char kFileFilter[] =
    "图片文件(*.jpg;*.bmp;*.png;*.gif)|*.jpg;*.jpeg;*.bmp;*.png|任意文件（*.*）|*.*";
inline constexpr char kRawReplyText[] = "获取到的网页源码为:";
inline constexpr char kNoFaceText[] = "错误,未在图片中检测到人脸,请重试或更换图片!";
inline constexpr char kUnknownErrorText[] = "错误,未知错误!返回结果为:";
inline constexpr char kNotReadyText[] = "请设置好目标图和模板图之后再融合！！";
inline constexpr char kDownloadFailedText[] = "图片下载失败，请更换图片！！";
inline constexpr char kCheckUnreachableText[] =
    "错误,无法连接人脸服务,请确认服务已经启动、网络畅通后重试!\r\n服务地址为:";
inline constexpr char kMergeUnreachableText[] =
    "融合失败,无法连接人脸服务,请确认服务已经启动、网络畅通后重试!\r\n服务地址为:";
inline constexpr char kMergeRefusedText[] = "融合失败,人脸服务返回错误:";
inline constexpr char kMergeUnrecognisedText[] = "融合失败,人脸服务的返回结果无法识别,返回结果为:";
inline constexpr char kMergeEmptyReplyText[] = "融合失败,人脸服务没有返回任何内容,请稍后重试!";
inline constexpr char kMergeNoPictureText[] =
    "融合失败,人脸服务的返回结果中没有图片,请重试或更换图片!";

struct Texts {
    GbkText kindLocal;       // 本地
    GbkText addressPrompt;   // input-box prompt
    GbkText fileFilter;      // file-dialog filter
    GbkText rawReply;        // prefix of the raw-reply box
    GbkText noFace;          // face check: no face found
    GbkText unknownError;    // face check: neither marker
    GbkText notReady;        // merge before both slots are ready
    GbkText downloadFailed;  // merge: the service could not fetch an image

    // No reply came at all; the service's address follows.
    GbkText checkUnreachable;
    GbkText mergeUnreachable;
    // A merge that gives no new picture, by cause. The first two are followed by the service's
    // message or its reply.
    GbkText mergeRefused;
    GbkText mergeUnrecognised;
    GbkText mergeEmptyReply;
    GbkText mergeNoPicture;
};

const Texts& GbkTexts();

// Keeping and viewing pictures.
inline constexpr char kSavePictureItem[] = "保存图片…";
inline constexpr char kCopyPictureItem[] = "复制图片";
inline constexpr char kViewPictureItem[] = "查看大图";
inline constexpr char kMergeDegreeMenu[] = "融合程度";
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
