-- Every table the share service reads or writes. utf8mb4 throughout: names and messages are
-- Chinese. Loaded into a fresh database by scripts/test and scripts/run.
SET NAMES utf8mb4;

CREATE TABLE IF NOT EXISTS `players` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `mch_id` VARCHAR(64) NOT NULL,
  `openid` VARCHAR(128) NOT NULL,
  `data` TEXT NOT NULL,
  `update` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_mch_openid` (`mch_id`, `openid`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One row per merchant: its limits as JSON.
CREATE TABLE IF NOT EXISTS `limit` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `mch_id` VARCHAR(64) NOT NULL,
  `conf` TEXT NOT NULL,
  `utime` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_mch` (`mch_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A merchant's function points (func tags), each configured as JSON.
CREATE TABLE IF NOT EXISTS `func` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `mch_id` VARCHAR(64) NOT NULL,
  `tag` VARCHAR(128) NOT NULL,
  `conf` TEXT NOT NULL,
  `utime` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_mch_tag` (`mch_id`, `tag`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `share_content` (
  `id` INT NOT NULL AUTO_INCREMENT,
  `mch_id` VARCHAR(64) NOT NULL,
  `title` VARCHAR(255) NOT NULL DEFAULT '',
  `text` TEXT NOT NULL DEFAULT '',
  `icon` TEXT NOT NULL DEFAULT '',
  `pic` TEXT NOT NULL DEFAULT '',
  `url` TEXT NOT NULL DEFAULT '',
  `status` INT NOT NULL DEFAULT 1,
  `ctime` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `type` INT NOT NULL DEFAULT 0,
  `pic_text` TEXT NOT NULL DEFAULT '',
  `edit_pic` INT NOT NULL DEFAULT 0,
  `is_system_share` INT NOT NULL DEFAULT 0,
  `is_rand` INT NOT NULL DEFAULT 0,
  `utime` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  `pic_type` INT NOT NULL DEFAULT 0,
  `resolve_pic` TEXT NOT NULL DEFAULT '',
  `resolve_logo` TEXT NOT NULL DEFAULT '',
  `resolve_logo_coordinate` VARCHAR(256) NOT NULL DEFAULT '',
  `resolve_qrcode_logo` TEXT NOT NULL DEFAULT '',
  `resolve_qrcode_coordinate` VARCHAR(256) NOT NULL DEFAULT '',
  `resolve_text_coordinate` VARCHAR(256) NOT NULL DEFAULT '',
  `resolve_text_content` TEXT NOT NULL DEFAULT '',
  `resolve_text_size` INT NOT NULL DEFAULT 0,
  `resolve_text_color` VARCHAR(32) NOT NULL DEFAULT '',
  `text_type` INT NOT NULL DEFAULT 0,
  `domain_loop` INT NOT NULL DEFAULT 0,
  `domain_type` INT NOT NULL DEFAULT 0,
  `card_pic` TEXT NOT NULL DEFAULT '',
  `card_text` TEXT NOT NULL DEFAULT '',
  `appshare_title` VARCHAR(255) NOT NULL DEFAULT '',
  `appshare_text` TEXT NOT NULL DEFAULT '',
  `appshare_pic` TEXT NOT NULL DEFAULT '',
  `appshare_url` TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_mch_status` (`mch_id`, `status`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Attaches contents to a merchant's func tag for an app, a channel and a region.
CREATE TABLE IF NOT EXISTS `share_relation` (
  `id` INT NOT NULL AUTO_INCREMENT,
  `mch_id` VARCHAR(64) NOT NULL,
  `tag` VARCHAR(128) NOT NULL,
  `app_id` VARCHAR(64) NOT NULL DEFAULT '',
  `channel_id` VARCHAR(64) NOT NULL DEFAULT '',
  `region` INT NOT NULL DEFAULT 0,
  `rel_type` INT NOT NULL DEFAULT 0,
  `status` INT NOT NULL DEFAULT 1,
  PRIMARY KEY (`id`),
  KEY `idx_mch_tag_status` (`mch_id`, `tag`, `status`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Links one content to one relation with a weight.
CREATE TABLE IF NOT EXISTS `share_access` (
  `id` INT NOT NULL AUTO_INCREMENT,
  `relation_id` INT NOT NULL,
  `content_id` INT NOT NULL,
  `weight` INT NOT NULL DEFAULT 1,
  PRIMARY KEY (`id`),
  KEY `idx_relation` (`relation_id`),
  KEY `idx_content` (`content_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `share_content_region_pic` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `share_content_id` INT NOT NULL,
  `region` INT NOT NULL DEFAULT 0,
  `channel_id` VARCHAR(64) NOT NULL DEFAULT '',
  `app_id` VARCHAR(64) NOT NULL DEFAULT '',
  `qrcode_url` VARCHAR(1024) NOT NULL DEFAULT '',
  `url` VARCHAR(1024) NOT NULL DEFAULT '',
  `domain` VARCHAR(256) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_content` (`share_content_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `special_channel` (
  `id` INT NOT NULL AUTO_INCREMENT,
  `mch_id` VARCHAR(64) NOT NULL,
  `channel_id` VARCHAR(64) NOT NULL,
  `rel_type` INT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_mch_channel` (`mch_id`, `channel_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Landing domains; `type` is the rotation kind, `used` the partition a domain serves.
CREATE TABLE IF NOT EXISTS `domain` (
  `id` INT NOT NULL AUTO_INCREMENT,
  `mch_id` VARCHAR(64) NOT NULL,
  `url` VARCHAR(512) NOT NULL DEFAULT '',
  `region` INT NOT NULL DEFAULT 0,
  `app_id` VARCHAR(64) NOT NULL DEFAULT '',
  `channel_id` VARCHAR(64) NOT NULL DEFAULT '',
  `type` INT NOT NULL DEFAULT 0,
  `used` INT NOT NULL DEFAULT 1,
  `status` INT NOT NULL DEFAULT 1,
  PRIMARY KEY (`id`),
  KEY `idx_mch_status` (`mch_id`, `status`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- WeChat app ids: which app id an app and channel share under, per merchant.
CREATE TABLE IF NOT EXISTS `wechat_relation` (
  `id` INT NOT NULL AUTO_INCREMENT,
  `app_id` VARCHAR(64) NOT NULL,
  `channel_id` VARCHAR(64) NOT NULL DEFAULT '',
  `status` INT NOT NULL DEFAULT 1,
  PRIMARY KEY (`id`),
  KEY `idx_app_channel` (`app_id`, `channel_id`, `status`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `wechat_access` (
  `id` INT NOT NULL AUTO_INCREMENT,
  `relation_id` INT NOT NULL,
  `wechat_appid` VARCHAR(64) NOT NULL,
  `status` INT NOT NULL DEFAULT 1,
  PRIMARY KEY (`id`),
  KEY `idx_relation` (`relation_id`, `status`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `wechat_appid` (
  `id` INT NOT NULL AUTO_INCREMENT,
  `mch_id` VARCHAR(64) NOT NULL,
  `wechat_app_id` VARCHAR(64) NOT NULL,
  `status` INT NOT NULL DEFAULT 1,
  PRIMARY KEY (`id`),
  KEY `idx_appid_mch` (`wechat_app_id`, `mch_id`, `status`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `province` (
  `province_id` INT NOT NULL,
  `name` VARCHAR(64) NOT NULL,
  PRIMARY KEY (`province_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `city` (
  `city_id` INT NOT NULL,
  `name` VARCHAR(64) NOT NULL,
  PRIMARY KEY (`city_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `area` (
  `area_id` INT NOT NULL,
  `name` VARCHAR(64) NOT NULL,
  PRIMARY KEY (`area_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `func_award` (
  `id` INT NOT NULL AUTO_INCREMENT,
  `func` VARCHAR(128) NOT NULL,
  `mch_id` VARCHAR(64) NOT NULL,
  `awards` TEXT NOT NULL,
  `limit_num` INT NOT NULL DEFAULT 0,
  `awards_type` INT NOT NULL DEFAULT 0,
  `remark` VARCHAR(512) NOT NULL DEFAULT '',
  `utime` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_func_mch` (`func`, `mch_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
