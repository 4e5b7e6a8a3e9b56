#include "app/texts.h"

#include <cerrno>

#include "http/gbk_codec.h"

namespace quill {

const Texts& GbkTexts() {
    static const Texts texts = [] {
        Texts t;
        t.kindLocal = GbkFromUtf8("本地");
        t.addressPrompt = GbkFromUtf8("请输入人脸图片的地址url!");
        t.fileFilter =
            GbkFromUtf8("图片文件(*.jpg;*.bmp;*.png;*.gif)|*.jpg;*.bmp;*.png|任意文件（*.*）|*.*");
        t.rawReply = GbkFromUtf8("获取到的网页源码为:");
        t.noFace = GbkFromUtf8("错误,未在图片中检测到人脸,请重试或更换图片!");
        t.unknownError = GbkFromUtf8("错误,未知错误!返回结果为:");
        t.notReady = GbkFromUtf8("请设置好目标图和模板图之后再融合！！");
        t.downloadFailed = GbkFromUtf8("图片下载失败，请更换图片！！");
        return t;
    }();
    return texts;
}

const char* WriteFailureReason(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
            return "没有在这个文件夹中写入的权限";
        case EROFS:
            return "文件夹所在的磁盘是只读的";
        case ENOENT:
            return "文件夹不存在";
        case ENOTDIR:
            return "路径中有一项不是文件夹";
        case EISDIR:
            return "已有同名的文件夹";
        case EINVAL:
            return "这个名字已被一个不是普通文件的对象占用";
        case ENOSPC:
        case EDQUOT:
            return "磁盘空间不足";
        case ENAMETOOLONG:
            return "文件名太长";
        case EIO:
            return "磁盘读写出错";
        default:
            return nullptr;
    }
}

}  // namespace quill
